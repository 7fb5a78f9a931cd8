// Plays the core in a plain browser: sample states picked by ?scenario=, changed by the methods.
import type { Backend } from './commands';
import { exportFileName } from './exportName';
import type {
  ApiDevice, Check, Conflict, Device, DiagnosticsReport, GatewayEntry, LogEvent, Mode, Snapshot,
} from './types';
import { credentialStoreName } from '../lib/format';
import { startPlatform } from '../lib/platform';
import { API_TOKEN_PREFIX, isOpenableUrl } from './urls';

export const SCENARIOS = [
  'disconnected', 'connected', 'connecting', 'gateway-offline', 'conflict', 'host-online',
  'host-pending', 'host-off', 'onboarding', 'no-tailscale', 'not-running', 'needs-login',
  'no-gateways', 'not-operator', 'no-password-prompt', 'no-tray',
] as const;
export type Scenario = (typeof SCENARIOS)[number];

const MIN = 60_000;
const HOUR = 60 * MIN;
const PENDING = 'Waiting for an administrator to approve this gateway.';

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function platformOf(ua: string, search: string): string {
  const asked = startPlatform(search);
  if (asked) return asked;
  if (ua.includes('Windows')) return 'windows';
  if (ua.includes('Linux')) return 'linux';
  return 'macos';
}

function gateways(now: number): GatewayEntry[] {
  return [
    {
      id: 'nGw1', name: 'home-server', dnsName: 'home-server.tail1234.ts.net.', os: 'linux',
      ip: '100.101.1.10', online: true, current: false, lastSeen: null, location: 'Zurich, CH',
    },
    {
      id: 'nGw2', name: 'office-pc', dnsName: 'office-pc.tail1234.ts.net.', os: 'windows',
      ip: '100.101.1.11', online: false, current: false,
      lastSeen: new Date(now - 26 * HOUR).toISOString(), location: null,
    },
  ];
}

export function sampleSnapshot(now: number, platform: string): Snapshot {
  const gws = gateways(now);
  return {
    platform,
    appVersion: '0.1.0',
    tailscale: {
      installed: true, running: true, version: '1.106.4', backendState: 'Running', authUrl: null,
      loginName: 'alex@example.com', displayName: 'Alex Doe', tailnet: 'example.com',
      selfId: 'nSelf', selfName: 'travel-laptop', selfDns: 'travel-laptop.tail1234.ts.net.',
      selfIp: '100.101.1.20', selfOs: platform, keyExpiry: null, keyExpiryDays: 142, health: [],
      error: null, isAdmin: true, canChange: true, unreadable: false, stale: false,
    },
    mode: 'client',
    client: {
      state: 'disconnected', gateway: gws[0], since: null, latencyMs: null, direct: null, via: null,
      message: null,
    },
    host: {
      state: 'off', advertising: false, approved: false, since: null, keepAwake: false,
      keepAwakeFailure: null, unattended: null, message: null,
    },
    gateways: gws,
    devices: [
      device('nGw1', 'home-server', 'linux', '100.101.1.10', true, false, true, null),
      device('nGw2', 'office-pc', 'windows', '100.101.1.11', false, false, true,
        new Date(now - 26 * HOUR).toISOString()),
      device('nPhone', 'pixel-8', 'android', '100.101.1.30', true, true, false, null),
      device('nTab', 'ipad', 'iOS', '100.101.1.31', false, false, false,
        new Date(now - 3 * HOUR).toISOString()),
    ],
    conflicts: [],
    policies: {
      managedBy: null, exitNodeForced: null, exitNodeOverrideAllowed: false, hostingBlocked: false,
      exitNodePickerHidden: false, entries: [],
    },
    network: {
      interface: 'wlan0', kind: 'Wi-Fi', localIp: '192.168.1.23', gatewayIp: '192.168.1.1',
      viaTailscale: false,
    },
    publicIp: {
      ip: '203.0.113.24', city: 'Lisbon', region: 'Lisbon', country: 'PT', org: 'Example Telecom',
      checkedAt: now - 2 * MIN, through: null,
    },
    settings: {
      mode: 'client', gatewayId: 'nGw1', gatewayName: 'home-server', wantConnected: false,
      wantHosting: false, autoConnect: true, autoReconnect: true, allowLan: true,
      notifications: true, keepAwake: true, unattended: true, onGatewayLost: 'wait',
      checkPublicIp: true,
    },
    autostart: true,
    desktop: {
      trayShown: true, passwordPrompt: true, operatorCommand: 'sudo tailscale set --operator=alex',
      loginCommand: 'sudo tailscale login --operator=alex',
    },
    hasApiKey: false,
    signInFailure: null,
    signingIn: null,
    store: { trouble: null, notices: [] },
    busy: null,
    updatedAt: now,
  };
}

function device(id: string, name: string, os: string, ip: string, online: boolean, active: boolean,
  isGateway: boolean, lastSeen: string | null) {
  return {
    id, name, dnsName: `${name}.tail1234.ts.net.`, os, ip, online, active, isGateway,
    usingAsGateway: false, lastSeen, direct: online, rxBytes: 0, txBytes: 0, keyExpiry: null,
    expired: false,
  };
}

function connectedTo(s: Snapshot, now: number): void {
  const gw = s.gateways[0];
  s.client = {
    state: 'connected', gateway: { ...gw, current: true }, since: now - 72 * MIN, latencyMs: 28,
    direct: true, via: null, message: null,
  };
  s.settings.wantConnected = true;
  s.publicIp = {
    ip: '198.51.100.7', city: 'Zurich', region: 'Zurich', country: 'CH', org: 'Example Fiber',
    checkedAt: now - MIN, through: gw.name,
  };
}

function hostMode(s: Snapshot): void {
  s.mode = 'host';
  s.settings.mode = 'host';
  s.settings.gatewayId = null;
  s.settings.gatewayName = null;
  s.client.gateway = null;
}

function notSetUp(s: Snapshot): void {
  s.mode = null;
  s.settings.mode = null;
}

function signedOut(s: Snapshot): void {
  s.tailscale = {
    ...s.tailscale, backendState: 'NeedsLogin', loginName: '', displayName: '', tailnet: '',
  };
  s.client.message = 'Sign in to Tailscale to connect.';
  s.gateways = [];
  s.devices = [];
  s.client.gateway = null;
}

export function scenarioSnapshot(scenario: string, now: number, platform: string): Snapshot {
  const s = sampleSnapshot(now, platform);
  switch (scenario as Scenario) {
    case 'connected':
      connectedTo(s, now);
      break;
    case 'connecting':
      s.client.state = 'connecting';
      break;
    case 'gateway-offline':
      connectedTo(s, now);
      s.client.state = 'gatewayOffline';
      s.client.latencyMs = null;
      s.client.message = "The gateway isn't responding. Internet traffic is paused until it's back.";
      break;
    case 'conflict':
      s.conflicts = [
        {
          product: 'NordVPN', severity: 'blocking',
          detail: "NordVPN sends all of this computer's traffic through its own tunnel, so the gateway can't be used. Disconnect NordVPN first.",
        },
        { product: 'WireGuard', severity: 'info', detail: 'WireGuard is installed but not connected.' },
      ];
      break;
    case 'host-online':
      hostMode(s);
      s.settings.wantHosting = true;
      s.host = {
        state: 'online', advertising: true, approved: true, since: now - 49 * HOUR, keepAwake: true,
        keepAwakeFailure: null, unattended: true, message: null,
      };
      break;
    case 'host-pending':
      hostMode(s);
      s.settings.wantHosting = true;
      s.host = {
        state: 'awaitingApproval', advertising: true, approved: false, since: now - 4 * MIN,
        keepAwake: true, keepAwakeFailure: null, unattended: true, message: PENDING,
      };
      break;
    case 'host-off':
      hostMode(s);
      break;
    case 'onboarding':
      notSetUp(s);
      break;
    case 'no-tailscale':
      notSetUp(s);
      s.tailscale = {
        ...s.tailscale, installed: false, running: false, version: '', backendState: '',
        loginName: '', displayName: '', tailnet: '', selfId: '', selfName: '', selfDns: '',
        selfIp: '', selfOs: '', keyExpiryDays: null, isAdmin: false,
      };
      s.gateways = [];
      s.devices = [];
      s.client.gateway = null;
      break;
    case 'not-running':
      notSetUp(s);
      s.tailscale = {
        ...s.tailscale, running: false, backendState: '', loginName: '', displayName: '',
        tailnet: '', isAdmin: false,
        error: platform === 'linux'
          ? "Tailscale's service isn't running on this computer. Start it with: sudo systemctl enable --now tailscaled"
          : "Tailscale isn't running on this computer. Open Tailscale and try again.",
      };
      s.gateways = [];
      s.devices = [];
      s.client.gateway = null;
      break;
    case 'needs-login':
      notSetUp(s);
      signedOut(s);
      s.tailscale.authUrl = 'https://login.tailscale.com/a/3f9c2d1e8b7a';
      break;
    // Nobody has signed in on this computer yet, and Tailscale takes no changes from this
    // account, the sign-in included.
    case 'not-operator':
      notSetUp(s);
      signedOut(s);
      s.tailscale.canChange = false;
      break;
    case 'no-password-prompt':
      notSetUp(s);
      s.tailscale.canChange = false;
      s.desktop = { ...s.desktop, passwordPrompt: false };
      break;
    case 'no-tray':
      s.desktop = { ...s.desktop, trayShown: false };
      break;
    case 'no-gateways':
      s.gateways = [];
      s.client.gateway = null;
      s.settings.gatewayId = null;
      s.settings.gatewayName = null;
      s.devices = s.devices.filter((d) => !d.isGateway);
      break;
    default:
      break;
  }
  return s;
}

/** The tailnet's devices as the administration API lists them for `s`. */
export function apiDevices(s: Snapshot, now: number): ApiDevice[] {
  const both = ['0.0.0.0/0', '::/0'];
  const mk = (nodeId: string, hostname: string, os: string, online: boolean, extra: Partial<ApiDevice> = {}): ApiDevice => ({
    id: nodeId.slice(1), nodeId, name: `${hostname}.tail1234.ts.net`, hostname,
    user: 'alex@example.com', os, addresses: [], clientVersion: '1.106.4', authorized: true,
    keyExpiryDisabled: false, expires: new Date(now + 142 * 24 * HOUR).toISOString(),
    lastSeen: new Date(now - (online ? 0 : 3 * HOUR)).toISOString(), connectedToControl: online,
    advertisedRoutes: [], enabledRoutes: [], isExternal: false, tags: null, updateAvailable: false,
    ...extra,
  });
  return [
    mk('nGw1', 'home-server', 'linux', true, {
      advertisedRoutes: both, enabledRoutes: both, keyExpiryDisabled: true, expires: null,
    }),
    mk('nGw2', 'office-pc', 'windows', false, {
      advertisedRoutes: both, enabledRoutes: [], lastSeen: new Date(now - 26 * HOUR).toISOString(),
    }),
    mk('nPhone', 'pixel-8', 'android', true),
    mk('nTab', 'ipad', 'iOS', false, { user: '' }),
    mk(s.tailscale.selfId || 'nSelf', s.tailscale.selfName || 'this-computer', s.platform, true),
  ];
}

const CROWD_OS = ['linux', 'windows', 'macOS', 'iOS', 'android'];

/**
 * `count` more devices, as a large tailnet has them: named device-00001 and on (so they sort in
 * that order), of every kind and state, in both forms, the local client's and the API's.
 */
export function crowd(count: number, now: number): { peers: Device[]; api: ApiDevice[] } {
  const both = ['0.0.0.0/0', '::/0'];
  const peers: Device[] = [];
  const api: ApiDevice[] = [];
  for (let i = 1; i <= count; i++) {
    const name = `device-${String(i).padStart(5, '0')}`;
    const os = CROWD_OS[i % CROWD_OS.length];
    const online = i % 3 !== 0;
    const lastSeen = new Date(now - (online ? 0 : (i % 50 + 1) * HOUR)).toISOString();
    const ip = `100.${64 + (i >> 16)}.${(i >> 8) & 255}.${i & 255}`;
    const gateway = i % 50 === 0;
    peers.push(device(`nCrowd${i}`, name, os, ip, online, false, gateway && i % 100 === 0, online ? null : lastSeen));
    api.push({
      id: `crowd${i}`, nodeId: `nCrowd${i}`, name: `${name}.tail1234.ts.net`, hostname: name,
      user: `user${i % 40}@example.com`, os, addresses: [ip], clientVersion: '1.106.4',
      authorized: i % 97 !== 0, keyExpiryDisabled: i % 7 === 0,
      expires: i % 7 === 0 ? null : new Date(now + (i % 180 + 1) * 24 * HOUR).toISOString(),
      lastSeen, connectedToControl: online, advertisedRoutes: gateway ? both : [],
      enabledRoutes: gateway && i % 100 === 0 ? both : [], isExternal: false, tags: null,
      updateAvailable: false,
    });
  }
  return { peers, api };
}

function sampleChecks(s: Snapshot): Check[] {
  const c = (id: string, group: string, title: string, status: Check['status'], detail: string,
    fix: Check['fix'] = null): Check => ({ id, group, title, status, detail, fix });
  const vpn: Check[] = s.conflicts.length
    ? s.conflicts.map((x: Conflict) => c(`vpn-${x.product.toLowerCase()}`, 'Network', x.product,
      x.severity === 'blocking' ? 'fail' : x.severity === 'warning' ? 'warn' : 'info', x.detail))
    : [c('vpn', 'Network', 'Other VPN software', 'pass', 'No other VPN is connected.')];
  const tail: Check[] = s.mode === 'host'
    ? [
      c('host-approved', 'Gateway', 'Approved by administrator', s.host.approved ? 'pass' : 'warn',
        s.host.approved ? 'Devices can use this computer as their gateway.'
          : 'An administrator still needs to approve this computer as an exit node.',
        s.host.approved ? null : { label: 'Open admin console', action: 'open-admin-machines' }),
      c('host-autostart', 'Unattended', 'Starts with the computer', s.autostart ? 'pass' : 'warn',
        s.autostart ? 'Tavilon opens when you log in.' : "Tavilon won't reopen after a restart.",
        s.autostart ? null : { label: 'Turn on', action: 'enable-autostart' }),
    ]
    : [
      c('gateway', 'Gateway', 'home-server', 'pass', 'Approved as an exit node.'),
      c('gateway-online', 'Gateway', 'home-server', 'pass', 'Online. Direct connection, 28 ms.'),
    ];
  const operator: Check[] = s.platform !== 'linux' ? []
    : s.tailscale.canChange
      ? [c('linux-operator', 'Tailscale', 'Permission to change Tailscale', 'pass',
        "This account can change Tailscale's settings.")]
      : [c('linux-operator', 'Tailscale', 'Permission to change Tailscale', 'warn',
        "Tailscale will refuse Tavilon's changes from this account until it is made Tailscale's operator.",
        s.desktop.passwordPrompt ? { label: 'Allow this account', action: 'allow-operator' } : null)];
  const tray: Check[] = s.platform === 'linux' && !s.desktop.trayShown
    ? [c('linux-tray', 'Tailscale', 'Tray icon', 'info',
      'This desktop shows no tray icons. On GNOME, the AppIndicator extension (package gnome-shell-extension-appindicator) adds them.')]
    : [];
  return [
    c('installed', 'Tailscale', 'Tailscale app', 'pass', 'Installed, version 1.106.4.'),
    c('running', 'Tailscale', 'Tailscale running', 'pass', 'Connected to your tailnet.'),
    ...operator,
    ...tray,
    c('internet', 'Network', 'Internet', 'pass', 'This computer can reach the internet.'),
    c('dns', 'Network', 'DNS', 'pass', 'Domain names resolve normally.'),
    c('control', 'Tailscale', 'Tailscale service', 'pass', "Tailscale's coordination server is reachable."),
    c('key', 'Tailscale', 'Sign-in', 'warn',
      "This device's sign-in expires in 9 days. Sign in again, or turn off key expiry for it in the admin console.",
      { label: 'Open admin console', action: 'open-admin-machines' }),
    c('udp', 'Network', 'Direct connections', 'pass', 'UDP works, so devices can connect directly. Nearest Tailscale relay answers in 12 ms.'),
    ...vpn,
    c('policy', 'Tailscale', 'Device policies', 'pass', 'No device policy restricts Tavilon.'),
    ...tail,
  ];
}

export function createMockBackend(
  search: string = typeof location !== 'undefined' ? location.search : '',
  ua: string = typeof navigator !== 'undefined' ? navigator.userAgent : '',
): Backend {
  const params = new URLSearchParams(search);
  const scenario = params.get('scenario') ?? 'disconnected';
  const platform = platformOf(ua, search);
  // ?devices=N: a tailnet of N more devices.
  const many = crowd(Math.min(Math.max(Math.floor(Number(params.get('devices'))) || 0, 0), 100_000), Date.now());
  const crowded = (s: Snapshot): Snapshot => ({ ...s, devices: [...s.devices, ...many.peers] });
  let state = crowded(scenarioSnapshot(scenario, Date.now(), platform));
  let admin = [...apiDevices(state, Date.now()), ...many.api];
  const subs = new Set<(s: Snapshot) => void>();
  const logSubs = new Set<() => void>();
  let nextId = 6;
  const t0 = Date.now();
  const log: LogEvent[] = [
    { id: 5, ts: t0 - 8 * MIN, level: 'info', message: 'Public address is 203.0.113.24 (Lisbon, PT).' },
    { id: 4, ts: t0 - 9 * MIN, level: 'warn', message: 'home-server answered through a relay.' },
    { id: 3, ts: t0 - 35 * MIN, level: 'info', message: 'Disconnected from home-server.' },
    { id: 2, ts: t0 - 26 * HOUR, level: 'error', message: 'office-pc stopped answering.' },
    { id: 1, ts: t0 - 27 * HOUR, level: 'info', message: 'Tavilon started.' },
  ];

  const push = () => {
    state = { ...state, updatedAt: Date.now() };
    const copy = structuredClone(state);
    subs.forEach((cb) => cb(copy));
  };
  const addLog = (message: string, level: LogEvent['level'] = 'info') => {
    log.unshift({ id: nextId++, ts: Date.now(), level, message });
    logSubs.forEach((cb) => cb());
  };
  const gwName = () => state.client.gateway?.name ?? 'your gateway';

  return {
    getSnapshot: async () => structuredClone(state),
    async onSnapshot(cb) {
      subs.add(cb);
      return () => subs.delete(cb);
    },
    async onEventLogged(cb) {
      logSubs.add(cb);
      return () => logSubs.delete(cb);
    },
    onNavigate: async () => () => {},
    refresh: async () => push(),
    async setMode(mode: Mode) {
      const fresh = crowded(scenarioSnapshot('disconnected', Date.now(), platform));
      if (mode === 'host') hostMode(fresh);
      fresh.autostart = state.autostart;
      fresh.hasApiKey = state.hasApiKey;
      state = fresh;
      addLog(mode === 'host' ? 'Switched to Host mode.' : 'Switched to Client mode.');
      push();
    },
    async connect(gatewayId) {
      const id = gatewayId ?? state.settings.gatewayId;
      const gw = state.gateways.find((g) => g.id === id);
      if (!id || !gw) throw 'Choose a gateway first.';
      if (!gw.online) throw `${gw.name} is offline. Check that it's turned on and connected to the internet.`;
      state.busy = 'Connecting…';
      state.client = { ...state.client, state: 'connecting', gateway: gw };
      push();
      await sleep(900);
      state.busy = null;
      state.client = {
        state: 'connected', gateway: { ...gw, current: true }, since: Date.now(), latencyMs: 31,
        direct: true, via: null, message: null,
      };
      state.settings = { ...state.settings, wantConnected: true };
      addLog(`Connected to ${gw.name}.`);
      push();
    },
    async disconnect() {
      const name = gwName();
      state.client = {
        ...state.client, state: 'disconnected', since: null, latencyMs: null, direct: null,
        message: null,
      };
      state.settings = { ...state.settings, wantConnected: false };
      addLog(`Disconnected from ${name}.`);
      push();
    },
    async selectGateway(id) {
      const gw = state.gateways.find((g) => g.id === id);
      if (!gw) throw 'That gateway is no longer in your tailnet.';
      state.settings = { ...state.settings, gatewayId: gw.id, gatewayName: gw.name };
      state.client = { ...state.client, gateway: gw };
      push();
    },
    async startHosting() {
      state.host = {
        state: 'awaitingApproval', advertising: true, approved: false, since: Date.now(),
        keepAwake: state.settings.keepAwake, keepAwakeFailure: null, unattended: true,
        message: PENDING,
      };
      state.settings = { ...state.settings, wantHosting: true };
      addLog('Started sharing this connection.');
      push();
    },
    async stopHosting() {
      state.host = {
        state: 'off', advertising: false, approved: false, since: null, keepAwake: false,
        keepAwakeFailure: null, unattended: state.host.unattended, message: null,
      };
      state.settings = { ...state.settings, wantHosting: false };
      addLog('Stopped sharing this connection.');
      push();
    },
    async updateSettings(patch) {
      state.settings = { ...state.settings, ...patch };
      push();
      return structuredClone(state.settings);
    },
    async setAutostart(enabled) {
      state.autostart = enabled;
      addLog(enabled ? 'Tavilon will open when you log in.' : "Tavilon won't open at login.");
      push();
      return enabled;
    },
    tailscaleUp: async () => {},
    async signIn() {
      // As Tailscale's service answers an account that is neither root nor its operator.
      if (!state.tailscale.canChange) throw 'Access denied: prefs write access denied';
      state.signingIn = { openByHand: null };
      push();
      return 'https://login.tailscale.com/a/3f9c2d1e8b7a';
    },
    signOut: async () => {},
    startTailscale: async () => {},
    installTailscale: async () => (platform === 'linux'
      ? null : 'C:\\Users\\alex\\AppData\\Local\\Temp\\tailscale-setup.exe'),
    async allowOperator() {
      state = { ...state, tailscale: { ...state.tailscale, canChange: true } };
      push();
    },
    async runDiagnostics(): Promise<DiagnosticsReport> {
      await sleep(700);
      return {
        ranAt: Date.now(), platform, appVersion: state.appVersion, checks: sampleChecks(state),
        publicIp: state.publicIp,
      };
    },
    getEvents: async (limit = 300) => structuredClone(limit < 0 ? log : log.slice(0, limit)),
    async clearEvents() {
      log.length = 0;
    },
    exportLogs: async () => `/home/alex/Documents/${exportFileName()}`,
    async setApiKey(key) {
      const k = key.trim();
      if (!k.startsWith(API_TOKEN_PREFIX.slice(0, 6))) {
        throw `That doesn't look like a Tailscale API access token. It starts with "${API_TOKEN_PREFIX}".`;
      }
      state.hasApiKey = true;
      addLog(`Saved the Tailscale API token to ${credentialStoreName(platform)}.`);
      push();
      return admin.length;
    },
    async clearApiKey() {
      state.hasApiKey = false;
      push();
    },
    async adminDevices() {
      if (!state.hasApiKey) throw 'Add a Tailscale API access token first.';
      return structuredClone(admin);
    },
    async deviceAction(nodeId, action) {
      const d = admin.find((x) => x.nodeId === nodeId);
      if (!d) throw 'That device is no longer in your tailnet.';
      const both = ['0.0.0.0/0', '::/0'];
      switch (action) {
        case 'remove': admin = admin.filter((x) => x !== d); break;
        case 'authorize': d.authorized = true; break;
        case 'deauthorize': d.authorized = false; break;
        case 'approve-gateway': d.enabledRoutes = [...new Set([...(d.enabledRoutes ?? []), ...both])]; break;
        case 'revoke-gateway': d.enabledRoutes = (d.enabledRoutes ?? []).filter((r) => !both.includes(r)); break;
        case 'enable-key-expiry': d.keyExpiryDisabled = false; break;
        case 'disable-key-expiry': d.keyExpiryDisabled = true; break;
        default: throw `Unknown action ${action}`;
      }
    },
    async openUrl(url) {
      if (!isOpenableUrl(url)) throw 'Only https addresses can be opened.';
      window.open(url, '_blank', 'noopener');
    },
    hideWindow: async () => {},
  };
}
