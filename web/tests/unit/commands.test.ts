import { describe, expect, it, vi } from 'vitest';
import type { TavilonBridge } from '../../src/backend/bridge';
import { type Backend, COMMANDS } from '../../src/backend/commands';
import { createShellBackend } from '../../src/backend/shell';

// The wire is the core's protocol: every method must keep its command name, its argument
// object (keys, values, and no extra or missing key) and hand back the core's reply untouched.
type Row = [label: string, call: (b: Backend) => Promise<unknown>, command: string, args: object];

const ROWS: Row[] = [
  ['getSnapshot', (b) => b.getSnapshot(), 'get_snapshot', {}],
  ['refresh', (b) => b.refresh(), 'refresh', {}],
  ['setMode host', (b) => b.setMode('host'), 'set_mode', { mode: 'host' }],
  ['setMode client', (b) => b.setMode('client'), 'set_mode', { mode: 'client' }],
  ['connect, saved gateway', (b) => b.connect(), 'connect', { gatewayId: null }],
  ['connect, null', (b) => b.connect(null), 'connect', { gatewayId: null }],
  ['connect, one gateway', (b) => b.connect('n1'), 'connect', { gatewayId: 'n1' }],
  ['disconnect', (b) => b.disconnect(), 'disconnect', {}],
  ['selectGateway', (b) => b.selectGateway('n2'), 'select_gateway', { gatewayId: 'n2' }],
  ['startHosting', (b) => b.startHosting(), 'start_hosting', {}],
  ['stopHosting', (b) => b.stopHosting(), 'stop_hosting', {}],
  ['updateSettings', (b) => b.updateSettings({ allowLan: false, onGatewayLost: 'local' }),
    'update_settings', { patch: { allowLan: false, onGatewayLost: 'local' } }],
  ['updateSettings, empty', (b) => b.updateSettings({}), 'update_settings', { patch: {} }],
  ['setAutostart on', (b) => b.setAutostart(true), 'set_autostart', { enabled: true }],
  ['setAutostart off', (b) => b.setAutostart(false), 'set_autostart', { enabled: false }],
  ['tailscaleUp', (b) => b.tailscaleUp(), 'tailscale_up', {}],
  ['signIn', (b) => b.signIn(), 'sign_in', { newAccount: false }],
  ['signIn, new account', (b) => b.signIn(true), 'sign_in', { newAccount: true }],
  ['signOut', (b) => b.signOut(), 'sign_out', {}],
  ['startTailscale', (b) => b.startTailscale(), 'start_tailscale', {}],
  ['installTailscale', (b) => b.installTailscale(), 'install_tailscale', {}],
  ['allowOperator', (b) => b.allowOperator(), 'allow_operator', {}],
  ['runDiagnostics', (b) => b.runDiagnostics(), 'run_diagnostics', {}],
  ['getEvents', (b) => b.getEvents(), 'get_events', { limit: 300 }],
  ['getEvents, a limit', (b) => b.getEvents(20), 'get_events', { limit: 20 }],
  ['getEvents, all', (b) => b.getEvents(-1), 'get_events', { limit: -1 }],
  ['clearEvents', (b) => b.clearEvents(), 'clear_events', {}],
  ['setApiKey', (b) => b.setApiKey(' tskey-api-k1 '), 'set_api_key', { key: ' tskey-api-k1 ' }],
  ['clearApiKey', (b) => b.clearApiKey(), 'clear_api_key', {}],
  ['adminDevices', (b) => b.adminDevices(), 'admin_devices', {}],
  ['deviceAction', (b) => b.deviceAction('n3', 'approve-gateway'), 'device_action',
    { nodeId: 'n3', action: 'approve-gateway' }],
  ['hideWindow', (b) => b.hideWindow(), 'hide_window', {}],
];

function recordingBridge(reply: unknown) {
  const invoke = vi.fn(async (_command: string, _args: Record<string, unknown>) => reply);
  const bridge: TavilonBridge = {
    invoke,
    listen: vi.fn(() => () => {}),
    openUrl: vi.fn(async () => {}),
    saveDialog: vi.fn(async () => '/tmp/tavilon-export.txt'),
  };
  return { bridge, invoke };
}

describe('each command on the wire', () => {
  it('has a row for every declared command, and no name twice', () => {
    const names = Object.values(COMMANDS).map((c) => c.name);
    expect(new Set(names).size).toBe(names.length);
    const rows = new Set([...ROWS.map((r) => r[2]), 'export_logs']);
    expect([...rows].sort()).toStrictEqual([...names].sort());
  });

  it.each(ROWS)('%s', async (_label, call, command, args) => {
    const reply = { answer: Symbol('reply') };
    const { bridge, invoke } = recordingBridge(reply);
    await expect(call(createShellBackend(bridge))).resolves.toBe(reply);
    expect(invoke).toHaveBeenCalledTimes(1);
    expect(invoke.mock.calls[0][0]).toBe(command);
    expect(invoke.mock.calls[0][1]).toStrictEqual(args);
  });

  it('exports to the chosen file and answers with its path, not the reply', async () => {
    const { bridge, invoke } = recordingBridge('ignored');
    await expect(createShellBackend(bridge).exportLogs()).resolves.toBe('/tmp/tavilon-export.txt');
    expect(invoke.mock.calls).toStrictEqual([['export_logs', { path: '/tmp/tavilon-export.txt' }]]);
  });

  it('a refusal reaches the caller as the core\'s sentence', async () => {
    const { bridge, invoke } = recordingBridge(null);
    invoke.mockRejectedValueOnce('Choose a gateway first.');
    await expect(createShellBackend(bridge).connect()).rejects.toBe('Choose a gateway first.');
  });
});
