// Keyboard actions, and changes from the core, that disable, replace or take away what has the
// focus: each row done by keyboard, then the focus is on the successor a user expects (never the
// page's body), and the next Tab (or Shift+Tab where nothing follows) goes on from there. Each
// row waits for the states it needs, never for time: commands whose busy state a row looks at
// are held by the stand-in bridge until the row answers them.
import type { Server } from 'node:http';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiDevices, scenarioSnapshot } from '../../src/backend/mock';
import type { Snapshot } from '../../src/backend/types';
import {
  answer, bridgeCalls, emit, heldCall, launch, openPage, serveDist, setReply, withBridge, type Session,
} from './harness';

let server: Server;
let origin: string;
let session: Session;
beforeAll(async () => {
  ({ server, origin } = await serveDist());
  session = await launch();
  // Generous: on a busy machine a state can take long to come; a row that fails says where.
  session.context.setDefaultTimeout(20_000);
});
afterAll(async () => {
  await session?.close();
  server?.close();
});

type FocusCase = {
  name: string;
  open: (s: Session) => Promise<Page>;
  act: (page: Page) => Promise<void>;
  focused: (page: Page) => Locator;
  key: 'Tab' | 'Shift+Tab';
  next: (page: Page) => Locator;
  /** What else must hold afterwards. */
  check?: (page: Page) => Promise<void>;
};

const button = (page: Page, name: string | RegExp) => page.getByRole('button', { name, exact: typeof name === 'string' });
const heading = (page: Page, name: string) => page.getByRole('heading', { name, exact: true, level: 1 });
const press = async (target: Locator, key = 'Enter') => {
  await target.focus();
  await target.page().keyboard.press(key);
};

/** What has the focus, in words. */
const focusedName = (page: Page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'the page body';
  const role = el.getAttribute('role') ?? el.tagName.toLowerCase();
  const name = el.getAttribute('aria-label') ?? el.textContent?.trim().replace(/\s+/g, ' ').slice(0, 50);
  return `${role} "${name}"`;
});

const holdsFocus = (target: Locator) => target.evaluate(
  (el) => el === document.activeElement || el.contains(document.activeElement));

/** Waits until `target` (or something in it) has the focus; says where the focus is if it never does. */
async function focusReaches(page: Page, target: Locator, when: string): Promise<void> {
  const deadline = Date.now() + 20_000;
  for (;;) {
    if ((await target.count()) === 1 && (await holdsFocus(target))) return;
    if (Date.now() > deadline) {
      throw new Error(`${when}: the focus is on ${await focusedName(page)}, not on ${String(target)}`);
    }
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
  }
}

/** Whether the browser tells assistive technology that the focused control is busy. */
async function saysBusy(page: Page): Promise<boolean> {
  const cdp = await page.context().newCDPSession(page);
  try {
    const { result } = await cdp.send('Runtime.evaluate', { expression: 'document.activeElement' });
    const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
    return nodes[0]?.properties?.some((p) => p.name === 'busy' && !!p.value.value) ?? false;
  } finally {
    await cdp.detach();
  }
}

/** While a command runs: the focus stays on its button, which says it is busy. */
async function busyKeepsFocus(page: Page, name: string | RegExp): Promise<void> {
  await focusReaches(page, button(page, name), 'while busy');
  expect(await saysBusy(page), `${String(name)} says it is busy`).toBe(true);
}

/** Waits until the page has sent `command` `times` times. */
const called = (page: Page, command: string, times = 1) => page.waitForFunction(
  ([cmd, n]) => (window as unknown as { __fake: { calls: [string, unknown][] } }).__fake.calls
    .filter(([c]) => c === cmd).length >= (n as number), [command, times] as const);

const client = scenarioSnapshot('disconnected', 0, 'linux');
const connected = scenarioSnapshot('connected', 0, 'linux');
const forced = { ...client, policies: { ...client.policies, exitNodeForced: 'nGw1' } };
const unchosen: Snapshot = {
  ...client, client: { ...client.client, gateway: null },
  settings: { ...client.settings, gatewayId: null, gatewayName: null },
};
const withToken = { ...client, hasApiKey: true };
const devices = apiDevices(client, Date.now());
const devicesBut = (hostname: string) => devices.filter((d) => d.hostname !== hostname);
const stopped = scenarioSnapshot('not-running', 0, 'linux');
const notOperator = scenarioSnapshot('not-operator', 0, 'linux');
const signedOut = scenarioSnapshot('needs-login', 0, 'linux');
const modeStep = scenarioSnapshot('onboarding', 0, 'linux');
const report = {
  ranAt: Date.now(), platform: 'linux', appVersion: '0.1.0', publicIp: null,
  checks: [{
    id: 'key', group: 'Tailscale', title: 'Sign-in', status: 'warn', detail: "This device's sign-in expires in 9 days.",
    fix: { label: 'Open admin console', action: 'open-admin-machines' },
  }],
};
const diagnosticsReplies = { run_diagnostics: report, get_events: [] };
const DENIED = 'Access denied: prefs write access denied';
const NO_ANSWER = 'The Tailscale API did not answer.';
const REFUSED = 'Tailscale refused to remove ipad.';

const bridge = (s: Session, snapshot: Snapshot, more: Omit<Parameters<typeof withBridge>[0], 'snapshot' | 'getSnapshot' | 'refuse'>
  & { refuse?: Record<string, string> } = {}) =>
  openPage(s, origin, undefined, withBridge({ getSnapshot: 'ok', refuse: {}, ...more, snapshot }));
const gatewayRow = (page: Page) => page.locator('.group[aria-label="Gateway"] .row').first();
const reconnectSwitch = (page: Page) => page.getByRole('switch', { name: /^Reconnect automatically/ });
const openPicker = async (page: Page) => {
  await press(button(page, /^Gateway/));
  await page.getByRole('dialog', { name: 'Choose a gateway' }).waitFor();
  await page.getByRole('listbox', { name: 'Gateways' }).focus();
};
const pickerClosed = (page: Page) => page.locator('.dialog').waitFor({ state: 'detached' });
const saveToken = async (page: Page) => {
  await page.getByRole('tab', { name: 'Devices' }).click();
  await page.getByLabel('Tailscale API access token').focus();
  await page.keyboard.type('tskey-api-sample');
  await page.keyboard.press('Enter');
  await button(page, 'Actions for ipad').waitFor();
};
const openDevices = async (s: Session, more: Parameters<typeof bridge>[2] = {}) => {
  const page = await bridge(s, withToken, { ...more, replies: { admin_devices: devices, ...more.replies } });
  await page.getByRole('tab', { name: 'Devices' }).click();
  return page;
};
const row = (page: Page, hostname: string) => page.locator('.admin-row', { hasText: hostname });
// Opens a row's Actions menu by keyboard and chooses the item `steps` keys reach.
const menuFocused = (page: Page) => page.getByRole('menu').and(page.locator(':focus')).waitFor();
const chooseAction = async (page: Page, hostname: string, item: string, keys: string[]) => {
  await press(button(page, `Actions for ${hostname}`));
  await menuFocused(page);
  for (const k of keys) await page.keyboard.press(k);
  await page.locator('.menu-item[data-highlighted]', { hasText: item }).waitFor();
  await page.keyboard.press('Enter');
};
// The confirmation opens on Cancel; Tab reaches the button that confirms.
const confirmWith = async (page: Page, title: string) => {
  const confirm = page.getByRole('alertdialog', { name: title });
  await confirm.getByRole('button', { name: 'Cancel' }).and(page.locator(':focus')).waitFor();
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  return confirm;
};

const FOCUS: FocusCase[] = [
  {
    name: 'Enter on Connect: the busy button keeps the focus and says it is busy',
    open: (s) => bridge(s, client, { hold: ['connect'] }),
    act: async (page) => {
      await press(button(page, 'Connect to home-server'));
      await heldCall(page, 'connect');
      await emit(page, 'snapshot', { ...client, busy: 'Connecting…', client: { ...client.client, state: 'connecting' } });
      await busyKeepsFocus(page, 'Connecting…');
      await answer(page, 'connect');
      await emit(page, 'snapshot', connected);
      await page.locator('.hero-title', { hasText: /^Connected$/ }).waitFor();
    },
    focused: (page) => button(page, 'Disconnect'),
    key: 'Shift+Tab',
    next: reconnectSwitch,
  },
  {
    name: 'Run again in Diagnostics: the busy button keeps the focus and says it is busy',
    open: async (s) => {
      const page = await bridge(s, client, { hold: ['run_diagnostics'], replies: diagnosticsReplies });
      await page.getByRole('tab', { name: 'Diagnostics' }).click();
      await heldCall(page, 'run_diagnostics');
      await answer(page, 'run_diagnostics');
      await button(page, 'Run again').waitFor();
      return page;
    },
    act: async (page) => {
      await press(button(page, 'Run again'));
      await heldCall(page, 'run_diagnostics');
      await busyKeepsFocus(page, 'Checking');
      await answer(page, 'run_diagnostics');
      await button(page, 'Run again').waitFor();
    },
    focused: (page) => button(page, 'Run again'),
    key: 'Tab',
    next: (page) => button(page, 'Open admin console'),
  },
  {
    name: 'Saving the API token with Enter: the list that replaces the form takes the focus',
    open: (s) => openPage(s, origin, 'disconnected'),
    act: saveToken,
    focused: (page) => page.getByRole('heading', { name: 'All devices' }),
    key: 'Tab',
    next: (page) => button(page, 'Actions for travel-laptop'),
  },
  {
    name: 'Save token while it is checked: the busy button keeps the focus and says it is busy',
    open: (s) => bridge(s, client, { hold: ['set_api_key'], replies: { set_api_key: 5, admin_devices: devices } }),
    act: async (page) => {
      await page.getByRole('tab', { name: 'Devices' }).click();
      await page.getByLabel('Tailscale API access token').fill('tskey-api-sample');
      await press(button(page, 'Save token'));
      await heldCall(page, 'set_api_key');
      await busyKeepsFocus(page, 'Save token');
      await answer(page, 'set_api_key');
      await emit(page, 'snapshot', withToken);
      await button(page, 'Actions for ipad').waitFor();
    },
    focused: (page) => page.getByRole('heading', { name: 'All devices' }),
    key: 'Tab',
    next: (page) => button(page, 'Actions for travel-laptop'),
  },
  {
    name: 'Refresh in Devices: the busy button keeps the focus and says it is busy',
    open: async (s) => {
      const page = await openDevices(s, { hold: ['admin_devices'] });
      await heldCall(page, 'admin_devices');
      await answer(page, 'admin_devices');
      await button(page, 'Actions for ipad').waitFor();
      return page;
    },
    act: async (page) => {
      await press(button(page, 'Refresh'));
      await heldCall(page, 'admin_devices');
      await busyKeepsFocus(page, 'Refresh');
      await answer(page, 'admin_devices');
      await page.locator('.page-head .btn:not([aria-busy])').waitFor();
    },
    focused: (page) => button(page, 'Refresh'),
    key: 'Tab',
    next: (page) => button(page, 'Actions for travel-laptop'),
  },
  {
    name: 'A device list that cannot be read is announced, and Refresh keeps the focus',
    open: async (s) => {
      const page = await openDevices(s, { refuse: { admin_devices: NO_ANSWER } });
      await page.getByText(NO_ANSWER).first().waitFor();
      return page;
    },
    act: async (page) => {
      await press(button(page, 'Refresh'));
      await called(page, 'admin_devices', 2);
      await page.locator('.page-head .btn:not([aria-busy])').waitFor();
    },
    focused: (page) => button(page, 'Refresh'),
    key: 'Shift+Tab',
    next: (page) => page.getByRole('region', { name: 'Devices', exact: true }),
    check: async (page) => {
      // Told at once, by a region that does not come and go with the text.
      await page.locator('[role="alert"][aria-live="assertive"]').filter({ hasText: NO_ANSWER }).waitFor({ state: 'attached' });
      expect(await page.locator('[aria-hidden="true"] [role="alert"]').count()).toBe(0);
    },
  },
  {
    name: "Confirming Remove device: the focus goes to the row that takes the removed one's place",
    open: (s) => openPage(s, origin, 'disconnected'),
    act: async (page) => {
      await saveToken(page);
      await chooseAction(page, 'ipad', 'Remove from tailnet…', ['End']);
      const confirm = await confirmWith(page, 'Remove ipad?');
      await row(page, 'ipad').waitFor({ state: 'detached' });
      await confirm.waitFor({ state: 'hidden' });
    },
    focused: (page) => row(page, 'office-pc').getByRole('button', { name: 'Approve' }),
    key: 'Tab',
    next: (page) => button(page, 'Actions for office-pc'),
  },
  {
    name: "A refused device removal: the focus stays on its row's Actions",
    open: (s) => openDevices(s, { refuse: { device_action: REFUSED } }),
    act: async (page) => {
      await chooseAction(page, 'ipad', 'Remove from tailnet…', ['End']);
      const confirm = await confirmWith(page, 'Remove ipad?');
      await page.getByRole('alert').filter({ hasText: REFUSED }).waitFor();
      await called(page, 'admin_devices', 2);
      await confirm.waitFor({ state: 'hidden' });
    },
    focused: (page) => button(page, 'Actions for ipad'),
    key: 'Tab',
    next: (page) => row(page, 'office-pc').getByRole('button', { name: 'Approve' }),
  },
  {
    name: 'Revoke access, and the list read again no longer holds the device: its neighbour takes the focus',
    open: (s) => openDevices(s),
    act: async (page) => {
      await chooseAction(page, 'ipad', 'Revoke access…', ['End', 'ArrowUp']);
      await setReply(page, 'admin_devices', devicesBut('ipad'));
      const confirm = await confirmWith(page, 'Revoke access for ipad?');
      await row(page, 'ipad').waitFor({ state: 'detached' });
      await confirm.waitFor({ state: 'hidden' });
    },
    focused: (page) => row(page, 'office-pc').getByRole('button', { name: 'Approve' }),
    key: 'Tab',
    next: (page) => button(page, 'Actions for office-pc'),
  },
  {
    name: "A device's Actions menu open when the list read again no longer holds it: its neighbour takes the focus",
    open: (s) => openDevices(s, { hold: ['device_action'] }),
    act: async (page) => {
      // An approval whose answer comes late reads the list again while the menu is open.
      await press(row(page, 'office-pc').getByRole('button', { name: 'Approve' }));
      await heldCall(page, 'device_action');
      await press(button(page, 'Actions for ipad'));
      await menuFocused(page);
      await setReply(page, 'admin_devices', devicesBut('ipad'));
      await answer(page, 'device_action');
      await row(page, 'ipad').waitFor({ state: 'detached' });
      await page.getByRole('menu').waitFor({ state: 'detached' });
    },
    focused: (page) => row(page, 'office-pc').getByRole('button', { name: 'Approve' }),
    key: 'Tab',
    next: (page) => button(page, 'Actions for office-pc'),
  },
  {
    name: 'A policy closes the gateway picker: the Gateway row that opened it takes the focus back',
    open: (s) => bridge(s, client),
    act: async (page) => {
      await openPicker(page);
      await emit(page, 'snapshot', forced);
      await pickerClosed(page);
    },
    focused: gatewayRow,
    key: 'Tab',
    next: reconnectSwitch,
  },
  {
    name: 'A policy forces the exit node while Connect has the focus: the Gateway row, which says why, takes it',
    open: (s) => bridge(s, client),
    act: async (page) => {
      await button(page, 'Connect to home-server').focus();
      await emit(page, 'snapshot', forced);
      await page.locator('.action-bar .btn:disabled').waitFor();
    },
    focused: gatewayRow,
    key: 'Tab',
    next: reconnectSwitch,
  },
  {
    name: 'Enter on the gateway already chosen closes the picker and changes nothing',
    open: (s) => bridge(s, client),
    act: async (page) => {
      await openPicker(page);
      await page.keyboard.press('Home');
      await page.locator('.gw-item[data-highlighted][data-state="checked"]').waitFor();
      await page.keyboard.press('Enter');
      await pickerClosed(page);
    },
    focused: (page) => button(page, /^Gateway/),
    key: 'Tab',
    next: reconnectSwitch,
    check: async (page) => {
      expect((await bridgeCalls(page)).filter(([command]) => command !== 'get_snapshot')).toEqual([]);
      expect(await page.locator('.hero-title').textContent()).toBe('Not connected');
      expect(await gatewayRow(page).locator('.row-trail').textContent()).toBe('home-server');
    },
  },
  {
    name: 'The first gateway chosen from the action bar: Connect takes the focus from the button that goes',
    open: (s) => bridge(s, unchosen),
    act: async (page) => {
      await press(button(page, 'Choose a gateway'));
      await page.getByRole('dialog', { name: 'Choose a gateway' }).waitFor();
      await page.getByRole('listbox', { name: 'Gateways' }).focus();
      await page.keyboard.press('Home');
      await page.locator('.gw-item[data-highlighted]', { hasText: 'home-server' }).waitFor();
      await page.keyboard.press('Enter');
      await called(page, 'select_gateway');
      await pickerClosed(page);
      await emit(page, 'snapshot', client);
      await button(page, 'Choose a gateway').waitFor({ state: 'detached' });
    },
    focused: (page) => button(page, 'Connect to home-server'),
    key: 'Shift+Tab',
    next: reconnectSwitch,
  },
  {
    name: 'The tray opens Diagnostics while Connect has the focus: the Diagnostics heading takes it',
    open: (s) => bridge(s, client, { replies: diagnosticsReplies }),
    act: async (page) => {
      await button(page, 'Connect to home-server').focus();
      await emit(page, 'navigate', 'diagnostics');
      await heading(page, 'Diagnostics').waitFor();
    },
    focused: (page) => heading(page, 'Diagnostics'),
    key: 'Tab',
    next: (page) => page.locator('.page-head .btn'),
  },
  {
    name: 'The tray opens Settings while the gateway picker has the focus: the Settings heading takes it',
    open: (s) => bridge(s, client),
    act: async (page) => {
      await openPicker(page);
      await emit(page, 'navigate', 'settings');
      await heading(page, 'Settings').waitFor();
    },
    focused: (page) => heading(page, 'Settings'),
    key: 'Tab',
    next: (page) => page.getByRole('group', { name: 'Mode' }).getByRole('button', { name: 'Client' }),
  },
  {
    name: 'Remove the API token in Settings: the control after it, Export log, takes the focus',
    open: async (s) => {
      const page = await bridge(s, withToken);
      await page.getByRole('tab', { name: 'Settings' }).click();
      return page;
    },
    act: async (page) => {
      await press(button(page, 'Remove'));
      await called(page, 'clear_api_key');
      await emit(page, 'snapshot', client);
      await page.getByText('API access token saved').waitFor({ state: 'detached' });
    },
    focused: (page) => button(page, /^Export log/),
    key: 'Tab',
    next: (page) => button(page, /^Clear log/),
  },
  {
    name: "Sign out now in Settings: the setup's step that replaces the tabs takes the focus to its heading",
    open: async (s) => {
      const page = await bridge(s, client);
      await page.getByRole('tab', { name: 'Settings' }).click();
      return page;
    },
    act: async (page) => {
      await press(button(page, 'Sign out of Tailscale'));
      await confirmWith(page, 'Leave your tailnet?');
      await called(page, 'sign_out');
      await emit(page, 'snapshot', { ...signedOut, mode: 'client' });
      await heading(page, 'Sign in').waitFor();
    },
    focused: (page) => heading(page, 'Sign in'),
    key: 'Tab',
    next: (page) => button(page, 'Sign in with Tailscale'),
  },
  {
    name: "Start Tailscale: the next step's heading takes the focus",
    open: (s) => bridge(s, stopped),
    act: async (page) => {
      await press(button(page, 'Start Tailscale'));
      await called(page, 'start_tailscale');
      await emit(page, 'snapshot', notOperator);
      await heading(page, 'Permission to change Tailscale').waitFor();
    },
    focused: (page) => heading(page, 'Permission to change Tailscale'),
    key: 'Tab',
    next: (page) => button(page, 'Allow this account'),
  },
  {
    name: "Allow this account: the sign-in step's heading takes the focus, not its button",
    open: (s) => bridge(s, notOperator),
    act: async (page) => {
      await press(button(page, 'Allow this account'));
      await called(page, 'allow_operator');
      await emit(page, 'snapshot', { ...notOperator, tailscale: { ...notOperator.tailscale, canChange: true } });
      await heading(page, 'Sign in').waitFor();
    },
    focused: (page) => heading(page, 'Sign in'),
    key: 'Tab',
    next: (page) => button(page, 'Sign in with Tailscale'),
  },
  {
    name: "Continue at the mode step: Home's heading takes the focus",
    open: (s) => bridge(s, modeStep),
    act: async (page) => {
      await press(button(page, /^Continue/));
      await called(page, 'set_mode');
      await emit(page, 'snapshot', client);
      await heading(page, 'Not connected').waitFor();
    },
    focused: (page) => heading(page, 'Not connected'),
    key: 'Tab',
    next: (page) => button(page, /^Gateway/),
  },
  {
    name: "Having trouble? Run diagnostics: the setup's Diagnostics heading takes the focus",
    open: (s) => bridge(s, signedOut, { replies: diagnosticsReplies }),
    act: async (page) => {
      await press(button(page, 'Having trouble? Run diagnostics'));
      await heading(page, 'Diagnostics').waitFor();
    },
    focused: (page) => heading(page, 'Diagnostics'),
    key: 'Tab',
    next: (page) => page.locator('.page-head .btn'),
  },
  {
    name: 'A refused sign-in: the error toast says why, and the button, usable again, keeps the focus',
    open: (s) => bridge(s, signedOut, { refuse: { sign_in: DENIED } }),
    act: async (page) => {
      await press(button(page, 'Sign in with Tailscale'));
      await page.getByRole('alert').filter({ hasText: DENIED }).waitFor();
      await button(page, 'Sign in with Tailscale').waitFor();
    },
    focused: (page) => button(page, 'Sign in with Tailscale'),
    key: 'Tab',
    next: (page) => button(page, 'Having trouble? Run diagnostics'),
    check: async (page) => {
      await page.locator('.toast', { hasText: DENIED }).waitFor();
      expect(await page.getByText(/^Finish signing in/).count()).toBe(0);
      expect(await button(page, 'Sign in with Tailscale').getAttribute('aria-disabled')).toBeNull();
    },
  },
];

describe('the focus goes to a named successor when what has it goes, is disabled or is replaced', () => {
  for (const c of FOCUS) {
    it(c.name, { timeout: 120_000 }, async () => {
      const page = await c.open(session);
      try {
        await page.locator('.hero-title, .page-title').first().waitFor();
        await c.act(page);
        await focusReaches(page, c.focused(page), 'after the action');
        await c.check?.(page);
        await page.keyboard.press(c.key);
        await focusReaches(page, c.next(page), `after ${c.key}`);
      } finally {
        await page.close();
      }
    });
  }
});
