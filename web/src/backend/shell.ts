import type { TavilonBridge } from './bridge';
import { exportFileName } from './exportName';
import type { Backend, Snapshot } from './types';
import { isOpenableUrl } from './urls';

export function createShellBackend(bridge: TavilonBridge): Backend {
  const call = <T>(command: string, args: Record<string, unknown> = {}) =>
    bridge.invoke(command, args) as Promise<T>;
  const listen = (event: 'snapshot' | 'event-logged' | 'navigate', cb: (p: unknown) => void) =>
    Promise.resolve(bridge.listen(event, cb));

  return {
    getSnapshot: () => call<Snapshot>('get_snapshot'),
    onSnapshot: (cb) => listen('snapshot', (p) => cb(p as Snapshot)),
    onEventLogged: (cb) => listen('event-logged', () => cb()),
    onNavigate: (cb) => listen('navigate', (p) => cb(String(p))),
    refresh: () => call('refresh'),
    setMode: (mode) => call('set_mode', { mode }),
    connect: (gatewayId) => call('connect', { gatewayId: gatewayId ?? null }),
    disconnect: () => call('disconnect'),
    selectGateway: (id) => call('select_gateway', { gatewayId: id }),
    startHosting: () => call('start_hosting'),
    stopHosting: () => call('stop_hosting'),
    updateSettings: (patch) => call('update_settings', { patch }),
    setAutostart: (enabled) => call('set_autostart', { enabled }),
    tailscaleUp: () => call('tailscale_up'),
    signIn: (newAccount = false) => call('sign_in', { newAccount }),
    signOut: () => call('sign_out'),
    startTailscale: () => call('start_tailscale'),
    installTailscale: () => call('install_tailscale'),
    allowOperator: () => call('allow_operator'),
    runDiagnostics: () => call('run_diagnostics'),
    getEvents: (limit = 300) => call('get_events', { limit }),
    clearEvents: () => call('clear_events'),
    async exportLogs() {
      const path = await bridge.saveDialog({
        defaultName: exportFileName(),
        filters: [{ name: 'Text', extensions: ['txt'] }],
      });
      if (path == null || path === '') return null;
      await call('export_logs', { path });
      return path;
    },
    setApiKey: (key) => call('set_api_key', { key }),
    clearApiKey: () => call('clear_api_key'),
    adminDevices: () => call('admin_devices'),
    deviceAction: (nodeId, action) => call('device_action', { nodeId, action }),
    async openUrl(url) {
      if (!isOpenableUrl(url)) throw 'Only https addresses can be opened.';
      await bridge.openUrl(url);
    },
    hideWindow: () => call('hide_window'),
  };
}
