import { describe, expect, it, vi } from 'vitest';
import type { TavilonBridge } from '../../src/backend/bridge';
import { createMockBackend, SCENARIOS, scenarioSnapshot } from '../../src/backend/mock';
import { createShellBackend } from '../../src/backend/shell';
import { isOpenableUrl } from '../../src/backend/urls';
import { gateClosed } from '../../src/views/App';

function fakeBridge(dialogAnswer: string | null = null) {
  const calls: [string, Record<string, unknown>][] = [];
  const bridge: TavilonBridge = {
    invoke: vi.fn(async (command: string, args: Record<string, unknown>) => {
      calls.push([command, args]);
      return null;
    }),
    listen: vi.fn(() => () => {}),
    openUrl: vi.fn(async () => {}),
    saveDialog: vi.fn(async () => dialogAnswer),
  };
  return { bridge, calls };
}

describe('shell adapter', () => {
  it('sends each command with its argument object', async () => {
    const { bridge, calls } = fakeBridge();
    const b = createShellBackend(bridge);
    await b.connect();
    await b.connect('n1');
    await b.selectGateway('n2');
    await b.signIn();
    await b.signIn(true);
    await b.getEvents();
    await b.getEvents(200);
    await b.updateSettings({ allowLan: false });
    await b.deviceAction('n3', 'remove');
    await b.setMode('host');
    expect(calls).toEqual([
      ['connect', { gatewayId: null }],
      ['connect', { gatewayId: 'n1' }],
      ['select_gateway', { gatewayId: 'n2' }],
      ['sign_in', { newAccount: false }],
      ['sign_in', { newAccount: true }],
      ['get_events', { limit: 300 }],
      ['get_events', { limit: 200 }],
      ['update_settings', { patch: { allowLan: false } }],
      ['device_action', { nodeId: 'n3', action: 'remove' }],
      ['set_mode', { mode: 'host' }],
    ]);
  });

  it('exports through the save dialog; a cancel calls no command', async () => {
    const cancelled = fakeBridge(null);
    expect(await createShellBackend(cancelled.bridge).exportLogs()).toBeNull();
    expect(cancelled.calls).toEqual([]);

    const chosen = fakeBridge('/tmp/log.txt');
    expect(await createShellBackend(chosen.bridge).exportLogs()).toBe('/tmp/log.txt');
    expect(chosen.calls).toEqual([['export_logs', { path: '/tmp/log.txt' }]]);
    const opts = vi.mocked(chosen.bridge.saveDialog).mock.calls[0][0];
    expect(opts.defaultName).toMatch(/^Tavilon-log-\d{4}-\d{2}-\d{2}\.txt$/);
    expect(opts.filters).toEqual([{ name: 'Text', extensions: ['txt'] }]);
  });

  it('hands the browser only https addresses and the captive probe', async () => {
    const { bridge } = fakeBridge();
    const b = createShellBackend(bridge);
    for (const bad of ['http://example.com/', 'file:///etc/passwd', 'javascript:alert(1)', 'https://user@example.com/', 'tavilon://x']) {
      await expect(b.openUrl(bad)).rejects.toBeTypeOf('string');
    }
    await b.openUrl('https://login.tailscale.com/admin/machines');
    await b.openUrl('http://neverssl.com/');
    expect(vi.mocked(bridge.openUrl).mock.calls.map((c) => c[0])).toEqual([
      'https://login.tailscale.com/admin/machines', 'http://neverssl.com/',
    ]);
    expect(isOpenableUrl('http://neverssl.com/other')).toBe(false);
  });
});

describe('mock backend', () => {
  it.each([
    ['disconnected', false], ['connected', false], ['connecting', false], ['gateway-offline', false],
    ['conflict', false], ['host-online', false], ['host-pending', false], ['host-off', false],
    ['onboarding', true], ['no-tailscale', true], ['not-running', true], ['needs-login', true],
    ['no-gateways', false], ['not-operator', true], ['no-password-prompt', true], ['no-tray', false],
  ])('scenario %s: setup gate closed = %s', (scenario, closed) => {
    expect(gateClosed(scenarioSnapshot(scenario, 0, 'linux'))).toBe(closed);
  });

  it('knows all sixteen scenarios', () => expect(SCENARIOS).toHaveLength(16));

  it('plays a desktop without a tray and one without the password prompt', () => {
    expect(scenarioSnapshot('disconnected', 0, 'linux').desktop)
      .toEqual({
        trayShown: true, passwordPrompt: true, operatorCommand: 'sudo tailscale set --operator=alex',
        loginCommand: 'sudo tailscale login --operator=alex',
      });
    expect(scenarioSnapshot('no-tray', 0, 'linux').desktop.trayShown).toBe(false);
    const noPrompt = scenarioSnapshot('no-password-prompt', 0, 'linux');
    expect([noPrompt.desktop.passwordPrompt, noPrompt.tailscale.canChange]).toEqual([false, false]);
  });

  it('refuses to connect without a gateway or to an offline one, with the core\'s sentences', async () => {
    const none = createMockBackend('?scenario=no-gateways', '');
    await expect(none.connect()).rejects.toBe('Choose a gateway first.');
    const b = createMockBackend('', '');
    await expect(b.connect('nGw2')).rejects.toBe(
      "office-pc is offline. Check that it's turned on and connected to the internet.");
  });

  it('refuses a token without the API-token prefix, as the core does', async () => {
    const b = createMockBackend('', '');
    const sentence = 'That doesn\'t look like a Tailscale API access token. It starts with "tskey-api-".';
    expect(sentence).toHaveLength(81);
    await expect(b.setApiKey('abc-123')).rejects.toBe(sentence);
    await expect(b.setApiKey('  tskey-api-k123  ')).resolves.toBeGreaterThan(0);
  });
});
