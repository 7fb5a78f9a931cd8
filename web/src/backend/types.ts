// The core's records as the page receives them (compact JSON, every key present).

export type Mode = 'client' | 'host';
export type ClientState =
  | 'disconnected' | 'connecting' | 'connected' | 'gatewayOffline' | 'fallback' | 'needsAttention';
export type HostState = 'off' | 'starting' | 'awaitingApproval' | 'online' | 'needsAttention';
export type Severity = 'info' | 'warning' | 'blocking';
export type CheckStatus = 'pass' | 'warn' | 'fail' | 'info';
export type OnGatewayLost = 'wait' | 'local';
export type Tab = 'home' | 'diagnostics' | 'devices' | 'settings';

export interface TailscaleInfo {
  installed: boolean;
  running: boolean;
  version: string;
  backendState: string;
  authUrl: string | null;
  loginName: string;
  displayName: string;
  tailnet: string;
  selfId: string;
  selfName: string;
  selfDns: string;
  selfIp: string;
  selfOs: string;
  keyExpiry: string | null;
  keyExpiryDays: number | null;
  health: string[];
  error: string | null;
  isAdmin: boolean;
  /** Tailscale takes changes from this account (on Linux only root and its operator). */
  canChange: boolean;
  /** Tailscale runs, but its status could not be read, too large or too late (`running` is false): `error` says why. */
  unreadable: boolean;
  /** The rest is what the last status read showed: the one after it was not read, and one alone is no news. */
  stale: boolean;
}

export interface GatewayEntry {
  id: string;
  name: string;
  dnsName: string;
  os: string;
  ip: string;
  online: boolean;
  current: boolean;
  lastSeen: string | null;
  location: string | null;
}

export interface ClientStatus {
  state: ClientState;
  gateway: GatewayEntry | null;
  since: number | null;
  latencyMs: number | null;
  direct: boolean | null;
  via: string | null;
  message: string | null;
}

export interface HostStatus {
  state: HostState;
  advertising: boolean;
  approved: boolean;
  since: number | null;
  /** The system granted the inhibitor: sleep is blocked now. */
  keepAwake: boolean;
  /** Why sleep isn't blocked while it should be, words that follow "because". */
  keepAwakeFailure: string | null;
  unattended: boolean | null;
  message: string | null;
}

export interface Device {
  id: string;
  name: string;
  dnsName: string;
  os: string;
  ip: string;
  online: boolean;
  active: boolean;
  isGateway: boolean;
  usingAsGateway: boolean;
  lastSeen: string | null;
  direct: boolean;
  rxBytes: number;
  txBytes: number;
  keyExpiry: string | null;
  expired: boolean;
}

export interface Conflict {
  product: string;
  severity: Severity;
  detail: string;
}

export interface Policies {
  managedBy: string | null;
  exitNodeForced: string | null;
  exitNodeOverrideAllowed: boolean;
  hostingBlocked: boolean;
  exitNodePickerHidden: boolean;
  entries: { name: string; value: string; origin: string }[];
}

export interface NetworkInfo {
  interface: string;
  kind: string;
  localIp: string | null;
  gatewayIp: string | null;
  viaTailscale: boolean;
}

export interface PublicIp {
  ip: string;
  city: string;
  region: string;
  country: string;
  org: string;
  checkedAt: number;
  through: string | null;
}

export interface Settings {
  mode: Mode | null;
  gatewayId: string | null;
  gatewayName: string | null;
  wantConnected: boolean;
  wantHosting: boolean;
  autoConnect: boolean;
  autoReconnect: boolean;
  allowLan: boolean;
  notifications: boolean;
  keepAwake: boolean;
  unattended: boolean;
  onGatewayLost: OnGatewayLost;
  checkPublicIp: boolean;
}

export type SettingsPatch = Partial<
  Pick<Settings,
    'autoConnect' | 'autoReconnect' | 'allowLan' | 'notifications' | 'keepAwake' | 'unattended' |
    'onGatewayLost' | 'checkPublicIp'>
>;

/** What the desktop around the program offers (Linux; elsewhere the defaults). */
export interface DesktopInfo {
  /** A tray host shows the icon; without one the window is opened from the application menu. */
  trayShown: boolean;
  /** The desktop's password prompt can make this account Tailscale's operator. */
  passwordPrompt: boolean;
  /** What to type instead: "sudo tailscale set --operator=<login>". */
  operatorCommand: string;
  /** What to type instead to sign in with another account: "sudo tailscale login
   * --operator=<login>"; empty where the sign-in needs no prompt (root, other platforms). */
  loginCommand: string;
}

export interface Snapshot {
  platform: string;
  appVersion: string;
  tailscale: TailscaleInfo;
  mode: Mode | null;
  client: ClientStatus;
  host: HostStatus;
  gateways: GatewayEntry[];
  devices: Device[];
  conflicts: Conflict[];
  policies: Policies;
  network: NetworkInfo;
  publicIp: PublicIp | null;
  settings: Settings;
  autostart: boolean;
  desktop: DesktopInfo;
  hasApiKey: boolean;
  /** The latest sign-in that failed after its command had answered with the sign-in address. */
  signInFailure: SignInFailure | null;
  /** A sign-in the program started, under way until it ends or Tailscale shows it done. */
  signingIn: SigningIn | null;
  store: StoreNotes;
  busy: string | null;
  updatedAt: number;
}

/** What the core says of its database. */
export interface StoreNotes {
  /** While the database takes no changes: the sentence that says so and why. */
  trouble: string | null;
  /** What the start found wrong with it and how that was set right, each said once. */
  notices: string[];
}

export interface SignInFailure {
  message: string;
  /** When it failed (Unix ms): each failure's own, so the page tells one from the next. */
  at: number;
}

export interface SigningIn {
  /** The sign-in page's address, when the browser could not be opened with it. */
  openByHand: string | null;
}

export interface Fix {
  label: string;
  action: string;
}

export interface Check {
  id: string;
  group: string;
  title: string;
  status: CheckStatus;
  detail: string;
  fix: Fix | null;
}

export interface DiagnosticsReport {
  ranAt: number;
  platform: string;
  appVersion: string;
  checks: Check[];
  publicIp: PublicIp | null;
}

export interface LogEvent {
  id: number;
  ts: number;
  level: 'info' | 'warn' | 'error';
  message: string;
}

export interface ApiDevice {
  id: string;
  nodeId: string;
  name: string;
  hostname: string;
  user: string;
  os: string;
  addresses: string[];
  clientVersion: string;
  authorized: boolean;
  keyExpiryDisabled: boolean;
  expires: string | null;
  lastSeen: string | null;
  connectedToControl: boolean | null;
  advertisedRoutes: string[] | null;
  enabledRoutes: string[] | null;
  isExternal: boolean;
  tags: string[] | null;
  updateAvailable: boolean;
}

export type DeviceAction =
  | 'remove' | 'authorize' | 'deauthorize' | 'approve-gateway' | 'revoke-gateway'
  | 'enable-key-expiry' | 'disable-key-expiry';
