// Every command the page sends the core, declared once: its name on the wire, how the method's
// arguments become the message's argument object, and its reply's type. `Backend` and the
// shell adapter are derived from this table; web/BRIDGE.md lists the same shapes. The records
// come from types.ts, which imports nothing back.
import type {
  ApiDevice, DeviceAction, DiagnosticsReport, LogEvent, Mode, Settings, SettingsPatch, Snapshot,
} from './types';

export type CommandArgs = Record<string, unknown>;

export interface Command<A extends unknown[], R> {
  readonly name: string;
  readonly args: (...a: A) => CommandArgs;
  /** Never set: carries the reply's type. */
  readonly reply?: R;
}

const noArgs = (): CommandArgs => ({});

/** `command<Reply, [arguments]>(name, args)`; without `args` the message carries `{}`. */
function command<R, A extends unknown[] = []>(
  name: string, args: (...a: A) => CommandArgs = noArgs,
): Command<A, R> {
  return { name, args };
}

export const COMMANDS = {
  getSnapshot: command<Snapshot>('get_snapshot'),
  refresh: command<void>('refresh'),
  setMode: command<void, [mode: Mode]>('set_mode', (mode) => ({ mode })),
  // No gateway: the saved one, which the core reads from an explicit null.
  connect: command<void, [gatewayId?: string | null]>(
    'connect', (gatewayId) => ({ gatewayId: gatewayId ?? null })),
  disconnect: command<void>('disconnect'),
  selectGateway: command<void, [id: string]>('select_gateway', (id) => ({ gatewayId: id })),
  startHosting: command<void>('start_hosting'),
  stopHosting: command<void>('stop_hosting'),
  updateSettings: command<Settings, [patch: SettingsPatch]>(
    'update_settings', (patch) => ({ patch })),
  setAutostart: command<boolean, [enabled: boolean]>('set_autostart', (enabled) => ({ enabled })),
  tailscaleUp: command<void>('tailscale_up'),
  signIn: command<string | null, [newAccount?: boolean]>(
    'sign_in', (newAccount = false) => ({ newAccount })),
  signOut: command<void>('sign_out'),
  startTailscale: command<void>('start_tailscale'),
  /** The saved installer's path, or null where opening the download page is the whole step. */
  installTailscale: command<string | null>('install_tailscale'),
  /** Makes this account Tailscale's operator through the desktop's password prompt. */
  allowOperator: command<void>('allow_operator'),
  runDiagnostics: command<DiagnosticsReport>('run_diagnostics'),
  getEvents: command<LogEvent[], [limit?: number]>('get_events', (limit = 300) => ({ limit })),
  clearEvents: command<void>('clear_events'),
  // The page's exportLogs asks for the file first (shell.ts); this is the write to it.
  exportLogs: command<void, [path: string]>('export_logs', (path) => ({ path })),
  setApiKey: command<number, [key: string]>('set_api_key', (key) => ({ key })),
  clearApiKey: command<void>('clear_api_key'),
  adminDevices: command<ApiDevice[]>('admin_devices'),
  deviceAction: command<void, [nodeId: string, action: DeviceAction]>(
    'device_action', (nodeId, action) => ({ nodeId, action })),
  hideWindow: command<void>('hide_window'),
};

export type Commands = typeof COMMANDS;
export type CommandName = keyof Commands;

/** A declared command as the page calls it. */
export type CommandCall<C> =
  C extends Command<infer A, infer R> ? (...a: A) => Promise<R> : never;

/** One method per declared command. */
export type CommandCalls = { [K in CommandName]: CommandCall<Commands[K]> };

export type Unsubscribe = () => void;

/** Everything the page asks of the core; one object per page: the commands above, and the
 * page's own besides: listeners, the save dialog, the browser. */
export interface Backend extends Omit<CommandCalls, 'exportLogs'> {
  onSnapshot(cb: (s: Snapshot) => void): Promise<Unsubscribe>;
  onEventLogged(cb: () => void): Promise<Unsubscribe>;
  onNavigate(cb: (tab: string) => void): Promise<Unsubscribe>;
  /** Asks where to save first; the chosen path, or null when the user cancelled. */
  exportLogs(): Promise<string | null>;
  openUrl(url: string): Promise<void>;
}
