// Keyboard actions, and changes from the core, that disable, replace or take away what has the
// focus: each row done by keyboard, then the focus is on the successor a user expects (never the
// page's body), which the engine names with the role and name a screen reader says, and the next
// Tab (or Shift+Tab where nothing follows) goes on from there. One table, run in chromium and in
// WebKitGTK, the program's own engine. Each row waits for the states it needs, never for time:
// commands whose busy state a row looks at are held by the stand-in bridge until the row answers
// them.
import type { Server } from 'node:http';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiDevices, crowd, scenarioSnapshot } from '../../src/backend/mock';
import type { Snapshot } from '../../src/backend/types';
import {
  beforePage, chromiumEngine, webkitEngine, type Engine, type Focused, type Tab, type Target,
} from './engines';
import { serveDist, withBridge } from './harness';

type Fake = {
  emit(ev: string, payload: unknown): void;
  answer(cmd: string): void;
  waiting(cmd: string): number;
  reply(cmd: string, value: unknown): void;
  calls: [string, unknown][];
};
declare global {
  interface Window {
    __find(t: Target): HTMLElement | null;
    __fake: Fake;
  }
}

let server: Server;
let origin: string;
let script: (text: string) => string;
beforeAll(async () => {
  ({ server, origin, script } = await serveDist());
});
afterAll(() => {
  server?.close();
});

// Generous: on a busy machine a state can take long to come; a row that fails says where.
const LIMIT = 30_000;

/** What the focus must be on: the role and name the engine gives it, inside `in`. */
type Want = {
  role: string;
  name: string | RegExp;
  in?: Target;
  /** What its name and description together must say. */
  says?: RegExp;
};
/** The page's background: its body. */
const BACKGROUND: Want = { role: 'background', name: '' };

type FocusCase = {
  name: string;
  open: (e: Engine) => Promise<Tab>;
  act: (t: Tab) => Promise<void>;
  focused: Want;
  key: 'Tab' | 'Shift+Tab';
  next: Want;
  /** What else must hold afterwards. */
  check?: (t: Tab) => Promise<void>;
};

const frame = () => new Promise((r) => {
  requestAnimationFrame(() => r(0));
  setTimeout(() => r(0), 50);
});

/** Waits until `fn`, run in the page, is true. */
async function until<A extends unknown[]>(t: Tab, what: string, fn: (...a: A) => unknown, ...args: A): Promise<void> {
  const deadline = Date.now() + LIMIT;
  while (!(await t.run(fn, ...args))) {
    if (Date.now() > deadline) throw new Error(`never came: ${what}`);
    await t.run(frame);
  }
}

const shown = (t: Tab, target: Target) => until(t, `${JSON.stringify(target)} shown`, (x) => !!window.__find(x), target);
const gone = (t: Tab, target: Target) => until(t, `${JSON.stringify(target)} gone`, (x) => !window.__find(x), target);
const focusOn = (t: Tab, target: Target) => until(t, `${JSON.stringify(target)} takes the focus`, (x) => {
  const el = window.__find(x);
  el?.focus();
  return el != null && document.activeElement === el;
}, target);
const click = async (t: Tab, target: Target) => {
  await shown(t, target);
  await t.click(target);
};
const press = async (t: Tab, target: Target, key = 'Enter') => {
  await focusOn(t, target);
  await t.press(key);
};

// Both engines name an element by its text as drawn, capitals of text-transform and all.
const fits = (f: Focused, w: Want) => f.role === w.role
  && (typeof w.name === 'string' ? f.name.toLowerCase() === w.name.toLowerCase() : w.name.test(f.name));
const describeWant = (w: Want) => `${w.role} ${String(w.name)}${w.in ? ` in ${JSON.stringify(w.in)}` : ''}`;
const describeFocus = (t: Tab) => t.run(() => {
  const el = document.activeElement;
  return el && el !== document.body ? el.outerHTML.slice(0, 160) : 'the page body';
});

/** What the focused element's description says (`aria-describedby`). */
const description = (t: Tab) => t.run(() => (document.activeElement?.getAttribute('aria-describedby') ?? '')
  .split(/\s+/).map((id) => document.getElementById(id)?.textContent ?? '').join(' ').trim());

/** Waits until the focus is where `want` says; says where it is if it never gets there. */
async function reaches(t: Tab, want: Want, when: string): Promise<Focused> {
  const deadline = Date.now() + LIMIT;
  let seen = 'nothing';
  for (;;) {
    try {
      const f = await t.focused();
      seen = `${f.role} "${f.name}"`;
      const inside = !want.in || await t.run((x) => !!window.__find(x)?.contains(document.activeElement), want.in);
      if (fits(f, want) && inside) {
        if (want.says) expect(`${f.name} ${await description(t)}`, `${when}: what the focus says`).toMatch(want.says);
        return f;
      }
    } catch (e) {
      // What had the focus went while it was read: look again.
      seen = String(e);
    }
    if (Date.now() > deadline) {
      throw new Error(`${when}: the focus is on ${seen} (${await describeFocus(t)}), not on ${describeWant(want)}`);
    }
    await t.run(frame);
  }
}

/** While a command runs: the focus stays on its button, which says it is busy. */
async function busyKeepsFocus(t: Tab, name: string): Promise<void> {
  const f = await reaches(t, { role: 'button', name }, 'while busy');
  expect(f.busy, `${name} says it is busy`).toBe(true);
}

// The stand-in bridge, steered from the row.
const emit = (t: Tab, ev: string, payload: unknown) => t.run((e, p) => window.__fake.emit(e, p), ev, payload);
const calls = (t: Tab) => t.run(() => window.__fake.calls);
/** Waits until the page has sent `command` `times` times. */
const called = (t: Tab, command: string, times = 1) => until(t, `${command} sent ${times} times`,
  (cmd, n) => window.__fake.calls.filter(([c]) => c === cmd).length >= n, command, times);
/** Waits until the page has sent `command` and the call waits for its answer (`hold`). */
const heldCall = (t: Tab, command: string) => until(t, `${command} waits for its answer`,
  (cmd) => window.__fake.waiting(cmd) > 0, command);
/** Answers the held calls of `command` as the stand-in is set to answer it. */
const answer = (t: Tab, command: string) => t.run((cmd) => window.__fake.answer(cmd), command);
/** Sets what the stand-in answers `command` from now on. */
const setReply = (t: Tab, command: string, value: unknown) => t.run((cmd, v) => window.__fake.reply(cmd, v), command, value);

const LIVE = '[aria-live]:not([aria-live="off"]), [role="alert"], [role="status"], [role="log"]';
/** The live regions a screen reader hears that hold `text`: their politeness. */
const toldBy = (t: Tab, text: string) => t.run((live, x) => [...document.querySelectorAll(live)]
  .filter((r) => !r.closest('[aria-hidden="true"]') && (r.textContent ?? '').includes(x))
  .map((r) => r.getAttribute('aria-live') ?? (r.getAttribute('role') === 'alert' ? 'assertive' : 'polite')), LIVE, text);
const told = (t: Tab, text: string, how: 'polite' | 'assertive') =>
  until(t, `"${text}" said (${how})`, (live, x, h) => [...document.querySelectorAll(live)].some((r) =>
    (r.getAttribute('aria-live') ?? (r.getAttribute('role') === 'alert' ? 'assertive' : 'polite')) === h
    && (r.textContent ?? '').includes(x)), LIVE, text, how);

const button = (text: string, prefix = false): Target => ({ css: 'button, [role="button"]', text, prefix });
const heading = (text: string): Target => ({ css: 'main h1', text });
const tabOf = (text: string): Target => ({ css: '[role="tab"]', text });
const row = (hostname: string): Target => ({ css: '.admin-row', text: hostname, prefix: true });
const inRow = (hostname: string, text: string): Target => ({ ...button(text), within: row(hostname) });
const isButton = (name: string | RegExp, where?: Target): Want => ({ role: 'button', name, in: where });
const isHeading = (name: string): Want => ({ role: 'heading', name });
const reconnectSwitch: Want = { role: 'switch', name: /^Reconnect automatically/ };

const client = scenarioSnapshot('disconnected', 0, 'linux');
const connected = scenarioSnapshot('connected', 0, 'linux');
const forced = { ...client, policies: { ...client.policies, exitNodeForced: 'nGw1' } };
const unchosen: Snapshot = {
  ...client, client: { ...client.client, gateway: null },
  settings: { ...client.settings, gatewayId: null, gatewayName: null },
};
const withToken = { ...client, hasApiKey: true };
const noPrompt = { ...client, desktop: { ...client.desktop, passwordPrompt: false } };
const hostOff = scenarioSnapshot('host-off', 0, 'linux');
const devices = apiDevices(client, Date.now());
const devicesBut = (hostname: string) => devices.filter((d) => d.hostname !== hostname);
// A tailnet of 2,000 more devices, named device-00001 and on; every 50th but every 100th waits
// for approval as a gateway.
const crowded = [...devices, ...crowd(2_000, Date.now()).api];
const crowdedBut = (hostname: string) => crowded.filter((d) => d.hostname !== hostname);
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
const TOKEN_REFUSED = 'Tailscale refused this token.';

const mock = (e: Engine, scenario: string) => e.open(origin, `${script(beforePage())}?scenario=${scenario}`);
const bridge = (e: Engine, snapshot: Snapshot, more: Omit<Parameters<typeof withBridge>[0], 'snapshot' | 'getSnapshot' | 'refuse'>
  & { refuse?: Record<string, string> } = {}) =>
  e.open(origin, script(beforePage(withBridge({ getSnapshot: 'ok', refuse: {}, ...more, snapshot }))));
const gatewayRow: Want = { role: 'group', name: 'Gateway home-server', says: /sets which exit node this device uses/ };
// Once the picker has put the focus in itself, the list takes it.
const pickerFocused = async (t: Tab) => {
  await until(t, 'the picker has the focus', () => !!document.activeElement?.closest('[role="dialog"]'));
  await focusOn(t, { css: '[role="listbox"]' });
};
const openPicker = async (t: Tab) => {
  await press(t, button('Gateway', true));
  await pickerFocused(t);
};
const pickerClosed = (t: Tab) => gone(t, { css: '.dialog' });
const saveToken = async (t: Tab) => {
  await click(t, tabOf('Devices'));
  await focusOn(t, { css: '.token-form input' });
  await t.type('tskey-api-sample');
  await t.press('Enter');
  await shown(t, button('Actions for ipad'));
};
const openDevices = async (e: Engine, more: Parameters<typeof bridge>[2] = {}) => {
  const t = await bridge(e, withToken, { ...more, replies: { admin_devices: devices, ...more.replies } });
  await click(t, tabOf('Devices'));
  return t;
};
const menuFocused = (t: Tab) => until(t, 'the menu has the focus',
  () => document.activeElement?.getAttribute('role') === 'menu');
// Opens a row's Actions menu by keyboard and chooses the item `keys` reach.
const chooseAction = async (t: Tab, hostname: string, item: string, keys: string[]) => {
  await press(t, button(`Actions for ${hostname}`));
  await menuFocused(t);
  for (const k of keys) await t.press(k);
  await shown(t, { css: '.menu-item[data-highlighted]', text: item });
  await t.press('Enter');
};
// The confirmation opens on Cancel.
const confirmOpens = (t: Tab, title: string) => until(t, `"${title}" opens on Cancel`, (x) => {
  const el = document.activeElement;
  return el?.textContent === 'Cancel' && !!el.closest('[role="alertdialog"]')?.textContent?.startsWith(x);
}, title);
// Tab reaches the button that confirms.
const confirmWith = async (t: Tab, title: string) => {
  await confirmOpens(t, title);
  await t.press('Tab');
  await t.press('Enter');
};
const confirmGone = (t: Tab) => gone(t, { css: '[role="alertdialog"]' });
// Scrolls the page until the row of a device of the crowd is in view: the list draws only the
// rows near its view, and the crowd's rows sort by their number.
const scrollTo = (t: Tab, hostname: string) => until(t, `${hostname} scrolled into view`, (h) => {
  const page = document.querySelector('.page') as HTMLElement;
  const view = page.getBoundingClientRect();
  const el = window.__find({ css: '.admin-row', text: h, prefix: true });
  if (el) {
    const r = el.getBoundingClientRect();
    if (r.top >= view.top && r.bottom <= view.bottom) return true;
    el.scrollIntoView({ block: 'center' });
    return false;
  }
  // Else jump by the rows between it and the one the view shows, once that one is drawn.
  const number = (text: string | null | undefined) => Number(/device-(\d+)/.exec(text ?? '')?.[1] ?? 0);
  const middle = document.elementFromPoint(view.x + view.width / 2, view.y + view.height / 2)?.closest('.admin-row');
  if (middle) page.scrollTop += (number(h) - number(middle.textContent)) * 70;
  return false;
}, hostname);

const FOCUS: FocusCase[] = [
  {
    name: 'Enter on Connect: the busy button keeps the focus and says it is busy',
    open: (e) => bridge(e, client, { hold: ['connect'] }),
    act: async (t) => {
      await press(t, button('Connect to home-server'));
      await heldCall(t, 'connect');
      await emit(t, 'snapshot', { ...client, busy: 'Connecting…', client: { ...client.client, state: 'connecting' } });
      await busyKeepsFocus(t, 'Connecting…');
      await answer(t, 'connect');
      await emit(t, 'snapshot', connected);
      await shown(t, { css: '.hero-title', text: 'Connected' });
    },
    focused: isButton('Disconnect'),
    key: 'Shift+Tab',
    next: reconnectSwitch,
  },
  {
    name: 'Run again in Diagnostics: the busy button keeps the focus and says it is busy',
    open: async (e) => {
      const t = await bridge(e, client, { hold: ['run_diagnostics'], replies: diagnosticsReplies });
      await click(t, tabOf('Diagnostics'));
      await heldCall(t, 'run_diagnostics');
      await answer(t, 'run_diagnostics');
      await shown(t, button('Run again'));
      return t;
    },
    act: async (t) => {
      await press(t, button('Run again'));
      await heldCall(t, 'run_diagnostics');
      await busyKeepsFocus(t, 'Checking');
      await answer(t, 'run_diagnostics');
      await shown(t, button('Run again'));
    },
    focused: isButton('Run again'),
    key: 'Tab',
    next: isButton('Open admin console'),
  },
  {
    name: 'Saving the API token with Enter: the list that replaces the form takes the focus',
    open: (e) => mock(e, 'disconnected'),
    act: saveToken,
    focused: isHeading('All devices'),
    key: 'Tab',
    next: isButton('Actions for travel-laptop'),
  },
  {
    name: 'Save token while it is checked: the busy button keeps the focus and says it is busy',
    open: (e) => bridge(e, client, { hold: ['set_api_key'], replies: { set_api_key: 5, admin_devices: devices } }),
    act: async (t) => {
      await click(t, tabOf('Devices'));
      await focusOn(t, { css: '.token-form input' });
      await t.type('tskey-api-sample');
      await press(t, button('Save token'));
      await heldCall(t, 'set_api_key');
      await busyKeepsFocus(t, 'Save token');
      await answer(t, 'set_api_key');
      await emit(t, 'snapshot', withToken);
      await shown(t, button('Actions for ipad'));
    },
    focused: isHeading('All devices'),
    key: 'Tab',
    next: isButton('Actions for travel-laptop'),
  },
  {
    name: 'A token the core refuses is said once, and the field keeps the focus',
    open: (e) => bridge(e, client, { refuse: { set_api_key: TOKEN_REFUSED } }),
    act: async (t) => {
      await click(t, tabOf('Devices'));
      await focusOn(t, { css: '.token-form input' });
      await t.type('tskey-api-sample');
      await t.press('Enter');
      await called(t, 'set_api_key');
      await told(t, TOKEN_REFUSED, 'assertive');
    },
    focused: { role: 'textbox', name: 'Tailscale API access token' },
    key: 'Tab',
    next: isButton('Show token'),
    check: async (t) => {
      await shown(t, { css: '.field-error', text: TOKEN_REFUSED });
      expect(await toldBy(t, TOKEN_REFUSED)).toEqual(['assertive']);
    },
  },
  {
    name: 'Refresh in Devices: the busy button keeps the focus and says it is busy',
    open: async (e) => {
      const t = await openDevices(e, { hold: ['admin_devices'] });
      await heldCall(t, 'admin_devices');
      await answer(t, 'admin_devices');
      await shown(t, button('Actions for ipad'));
      return t;
    },
    act: async (t) => {
      await press(t, button('Refresh'));
      await heldCall(t, 'admin_devices');
      await busyKeepsFocus(t, 'Refresh');
      await answer(t, 'admin_devices');
      await shown(t, { css: '.page-head .btn:not([aria-busy])' });
    },
    focused: isButton('Refresh'),
    key: 'Tab',
    next: isButton('Actions for travel-laptop'),
  },
  {
    name: 'A device list that cannot be read is announced, and Refresh keeps the focus',
    open: async (e) => {
      const t = await openDevices(e, { refuse: { admin_devices: NO_ANSWER } });
      await shown(t, { css: '.error-text', text: NO_ANSWER });
      return t;
    },
    act: async (t) => {
      await press(t, button('Refresh'));
      await called(t, 'admin_devices', 2);
      await shown(t, { css: '.page-head .btn:not([aria-busy])' });
    },
    focused: isButton('Refresh'),
    key: 'Shift+Tab',
    next: { role: 'region', name: 'Devices' },
    check: async (t) => {
      // Told at once, by a region that does not come and go with the text.
      await told(t, NO_ANSWER, 'assertive');
      expect(await toldBy(t, NO_ANSWER)).toEqual(['assertive']);
    },
  },
  {
    name: "Confirming Remove device: the focus goes to the row that takes the removed one's place",
    open: (e) => mock(e, 'disconnected'),
    act: async (t) => {
      await saveToken(t);
      await chooseAction(t, 'ipad', 'Remove from tailnet…', ['End']);
      await confirmWith(t, 'Remove ipad?');
      await gone(t, row('ipad'));
      await confirmGone(t);
    },
    focused: isButton('Approve', row('office-pc')),
    key: 'Tab',
    next: isButton('Actions for office-pc'),
  },
  {
    name: "A refused device removal: the focus stays on its row's Actions",
    open: (e) => openDevices(e, { refuse: { device_action: REFUSED } }),
    act: async (t) => {
      await chooseAction(t, 'ipad', 'Remove from tailnet…', ['End']);
      await confirmWith(t, 'Remove ipad?');
      await told(t, REFUSED, 'assertive');
      await called(t, 'admin_devices', 2);
      await confirmGone(t);
    },
    focused: isButton('Actions for ipad'),
    key: 'Tab',
    next: isButton('Approve', row('office-pc')),
  },
  {
    name: 'Revoke access, and the list read again no longer holds the device: its neighbour takes the focus',
    open: (e) => openDevices(e),
    act: async (t) => {
      await chooseAction(t, 'ipad', 'Revoke access…', ['End', 'ArrowUp']);
      await setReply(t, 'admin_devices', devicesBut('ipad'));
      await confirmWith(t, 'Revoke access for ipad?');
      await gone(t, row('ipad'));
      await confirmGone(t);
    },
    focused: isButton('Approve', row('office-pc')),
    key: 'Tab',
    next: isButton('Actions for office-pc'),
  },
  {
    name: "A device's Actions menu open when the list read again no longer holds it: its neighbour takes the focus",
    open: (e) => openDevices(e, { hold: ['device_action'] }),
    act: async (t) => {
      // An approval whose answer comes late reads the list again while the menu is open.
      await press(t, inRow('office-pc', 'Approve'));
      await heldCall(t, 'device_action');
      await press(t, button('Actions for ipad'));
      await menuFocused(t);
      await setReply(t, 'admin_devices', devicesBut('ipad'));
      await answer(t, 'device_action');
      await gone(t, row('ipad'));
      await gone(t, { css: '[role="menu"]' });
    },
    focused: isButton('Approve', row('office-pc')),
    key: 'Tab',
    next: isButton('Actions for office-pc'),
  },
  {
    name: 'The Remove device dialog open when the list read again no longer holds its device: it closes, says so, '
      + 'and the neighbour takes the focus',
    open: (e) => openDevices(e, { hold: ['device_action'] }),
    act: async (t) => {
      await press(t, inRow('office-pc', 'Approve'));
      await heldCall(t, 'device_action');
      await chooseAction(t, 'ipad', 'Remove from tailnet…', ['End']);
      await confirmOpens(t, 'Remove ipad?');
      await setReply(t, 'admin_devices', devicesBut('ipad'));
      await answer(t, 'device_action');
      await gone(t, row('ipad'));
      await confirmGone(t);
    },
    focused: isButton('Approve', row('office-pc')),
    key: 'Tab',
    next: isButton('Actions for office-pc'),
    check: async (t) => {
      await told(t, 'ipad is no longer in your tailnet', 'polite');
      // Only the approval was sent: nothing is left to remove.
      expect((await calls(t)).filter(([c]) => c === 'device_action')).toEqual([['device_action', { nodeId: 'nGw2', action: 'approve-gateway' }]]);
    },
  },
  {
    name: 'The Remove device dialog open when the token is removed from outside: it closes, says why, '
      + 'and the Devices heading takes the focus',
    open: (e) => openDevices(e),
    act: async (t) => {
      await chooseAction(t, 'ipad', 'Remove from tailnet…', ['End']);
      await confirmOpens(t, 'Remove ipad?');
      await emit(t, 'snapshot', client);
      await shown(t, { css: '.token-form input' });
      await confirmGone(t);
    },
    focused: isHeading('Devices'),
    key: 'Tab',
    next: { role: 'textbox', name: 'Tailscale API access token' },
    check: async (t) => {
      await told(t, 'The API access token was removed', 'polite');
      expect((await calls(t)).filter(([c]) => c === 'device_action')).toEqual([]);
    },
  },
  {
    name: "In a list of 2,000, a device's Actions menu open far down it when the list read again no longer holds it: "
      + 'the next device takes the focus',
    open: (e) => openDevices(e, { hold: ['device_action'], replies: { admin_devices: crowded } }),
    act: async (t) => {
      await scrollTo(t, 'device-01050');
      await press(t, inRow('device-01050', 'Approve'));
      await heldCall(t, 'device_action');
      await press(t, button('Actions for device-01049'));
      await menuFocused(t);
      await setReply(t, 'admin_devices', crowdedBut('device-01049'));
      await answer(t, 'device_action');
      await gone(t, row('device-01049'));
      await gone(t, { css: '[role="menu"]' });
    },
    focused: isButton('Approve', row('device-01050')),
    key: 'Tab',
    next: isButton('Actions for device-01050'),
    check: async (t) => {
      expect(await t.run(() => document.querySelectorAll('.admin-row').length)).toBeLessThan(100);
    },
  },
  {
    name: 'A policy closes the gateway picker: the Gateway row that opened it takes the focus back and says why',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await openPicker(t);
      await emit(t, 'snapshot', forced);
      await pickerClosed(t);
    },
    focused: gatewayRow,
    key: 'Tab',
    next: reconnectSwitch,
  },
  {
    name: 'A policy forces the exit node while Connect has the focus: the Gateway row, which says why, takes it',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await focusOn(t, button('Connect to home-server'));
      await emit(t, 'snapshot', forced);
      await shown(t, { css: '.action-bar .btn:disabled' });
    },
    focused: gatewayRow,
    key: 'Tab',
    next: reconnectSwitch,
  },
  {
    name: 'The user put the focus on the background (the title bar), then a policy disables Connect: the focus stays there',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await focusOn(t, button('Connect to home-server'));
      await click(t, { css: '.titlebar-name' });
      await reaches(t, BACKGROUND, 'after the click');
      await emit(t, 'snapshot', forced);
      // The rule acts on the change before the page draws it.
      await shown(t, { css: '.action-bar .btn:disabled' });
    },
    focused: BACKGROUND,
    key: 'Tab',
    next: { role: 'tab', name: 'Home' },
  },
  {
    name: 'A policy blocks sharing while Start sharing has the focus: the notice that says why takes it',
    open: (e) => bridge(e, hostOff),
    act: async (t) => {
      await focusOn(t, button('Start sharing'));
      await emit(t, 'snapshot', { ...hostOff, policies: { ...hostOff.policies, hostingBlocked: true } });
      await shown(t, { css: '.action-bar .btn:disabled' });
    },
    focused: { role: 'status', name: 'Managed by your organization', says: /doesn't allow this device to share its connection/ },
    key: 'Shift+Tab',
    next: { role: 'region', name: 'Home' },
  },
  {
    name: 'Enter on the gateway already chosen closes the picker and changes nothing',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await openPicker(t);
      await t.press('Home');
      await shown(t, { css: '.gw-item[data-highlighted][data-state="checked"]' });
      await t.press('Enter');
      await pickerClosed(t);
    },
    focused: isButton(/^Gateway/),
    key: 'Tab',
    next: reconnectSwitch,
    check: async (t) => {
      expect((await calls(t)).filter(([command]) => command !== 'get_snapshot')).toEqual([]);
      expect(await t.run(() => document.querySelector('.hero-title')?.textContent)).toBe('Not connected');
      expect(await t.run(() => document.querySelector('.group[aria-label="Gateway"] .row-trail')?.textContent)).toBe('home-server');
    },
  },
  {
    name: 'The first gateway chosen from the action bar: Connect takes the focus from the button that goes',
    open: (e) => bridge(e, unchosen),
    act: async (t) => {
      await press(t, button('Choose a gateway'));
      await pickerFocused(t);
      await t.press('Home');
      await shown(t, { css: '.gw-item[data-highlighted]', text: 'home-server', prefix: true });
      await t.press('Enter');
      await called(t, 'select_gateway');
      await pickerClosed(t);
      await emit(t, 'snapshot', client);
      await gone(t, button('Choose a gateway'));
    },
    focused: isButton('Connect to home-server'),
    key: 'Shift+Tab',
    next: reconnectSwitch,
  },
  {
    name: 'The tray opens Diagnostics while Connect has the focus: the Diagnostics heading takes it',
    open: (e) => bridge(e, client, { replies: diagnosticsReplies }),
    act: async (t) => {
      await focusOn(t, button('Connect to home-server'));
      await emit(t, 'navigate', 'diagnostics');
      await shown(t, heading('Diagnostics'));
    },
    focused: isHeading('Diagnostics'),
    key: 'Tab',
    next: isButton(/Run again|Checking/),
  },
  {
    name: 'The tray opens Settings while the gateway picker has the focus: the Settings heading takes it',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await openPicker(t);
      await emit(t, 'navigate', 'settings');
      await shown(t, heading('Settings'));
    },
    focused: isHeading('Settings'),
    key: 'Tab',
    next: isButton('Client'),
  },
  {
    name: 'The tray opens Home, the view shown, while Connect has the focus: the Home heading takes it',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await focusOn(t, button('Connect to home-server'));
      await emit(t, 'navigate', 'home');
    },
    focused: isHeading('Not connected'),
    key: 'Tab',
    next: isButton(/^Gateway/),
  },
  {
    name: 'The tray opens Settings while the Home tab, which stays, has the focus: the Settings heading takes it',
    open: (e) => bridge(e, client),
    act: async (t) => {
      await focusOn(t, tabOf('Home'));
      await emit(t, 'navigate', 'settings');
      await shown(t, heading('Settings'));
    },
    focused: isHeading('Settings'),
    key: 'Tab',
    next: isButton('Client'),
  },
  {
    name: 'Remove the API token in Settings: the control after it, Export log, takes the focus',
    open: async (e) => {
      const t = await bridge(e, withToken);
      await click(t, tabOf('Settings'));
      return t;
    },
    act: async (t) => {
      await press(t, button('Remove'));
      await called(t, 'clear_api_key');
      await emit(t, 'snapshot', client);
      await gone(t, { css: '.row-label', text: 'API access token saved' });
    },
    focused: isButton(/^Export log/),
    key: 'Tab',
    next: isButton(/^Clear log/),
  },
  {
    name: 'Escape in the command to sign in with another account: it closes, and the row that opened it takes the focus',
    open: async (e) => {
      const t = await bridge(e, noPrompt);
      await click(t, tabOf('Settings'));
      return t;
    },
    act: async (t) => {
      await press(t, button('Use a different Tailscale account'));
      await reaches(t, { role: 'group', name: 'To sign in with another account, run this in a terminal:' }, 'opened');
      await t.press('Tab');
      await reaches(t, isButton('Close'), 'inside it');
      await t.press('Escape');
      await gone(t, { css: '.command-panel' });
    },
    focused: isButton('Use a different Tailscale account'),
    key: 'Tab',
    next: isButton('Sign out of Tailscale'),
  },
  {
    name: "Sign out now in Settings: the setup's step that replaces the tabs takes the focus to its heading",
    open: async (e) => {
      const t = await bridge(e, client);
      await click(t, tabOf('Settings'));
      return t;
    },
    act: async (t) => {
      await press(t, button('Sign out of Tailscale'));
      await confirmWith(t, 'Leave your tailnet?');
      await called(t, 'sign_out');
      await emit(t, 'snapshot', { ...signedOut, mode: 'client' });
      await shown(t, heading('Sign in'));
    },
    focused: isHeading('Sign in'),
    key: 'Tab',
    next: isButton('Sign in with Tailscale'),
  },
  {
    name: "Start Tailscale: the next step's heading takes the focus",
    open: (e) => bridge(e, stopped),
    act: async (t) => {
      await press(t, button('Start Tailscale'));
      await called(t, 'start_tailscale');
      await emit(t, 'snapshot', notOperator);
      await shown(t, heading('Permission to change Tailscale'));
    },
    focused: isHeading('Permission to change Tailscale'),
    key: 'Tab',
    next: isButton('Allow this account'),
  },
  {
    name: "Allow this account: the sign-in step's heading takes the focus, not its button",
    open: (e) => bridge(e, notOperator),
    act: async (t) => {
      await press(t, button('Allow this account'));
      await called(t, 'allow_operator');
      await emit(t, 'snapshot', { ...notOperator, tailscale: { ...notOperator.tailscale, canChange: true } });
      await shown(t, heading('Sign in'));
    },
    focused: isHeading('Sign in'),
    key: 'Tab',
    next: isButton('Sign in with Tailscale'),
  },
  {
    name: "Continue at the mode step: Home's heading takes the focus",
    open: (e) => bridge(e, modeStep),
    act: async (t) => {
      await press(t, button('Continue', true));
      await called(t, 'set_mode');
      await emit(t, 'snapshot', client);
      await shown(t, heading('Not connected'));
    },
    focused: isHeading('Not connected'),
    key: 'Tab',
    next: isButton(/^Gateway/),
  },
  {
    name: "Having trouble? Run diagnostics: the setup's Diagnostics heading takes the focus",
    open: (e) => bridge(e, signedOut, { replies: diagnosticsReplies }),
    act: async (t) => {
      await press(t, button('Having trouble? Run diagnostics'));
      await shown(t, heading('Diagnostics'));
    },
    focused: isHeading('Diagnostics'),
    key: 'Tab',
    next: isButton(/Run again|Checking/),
  },
  {
    name: 'A refused sign-in: the error toast says why, and the button, usable again, keeps the focus',
    open: (e) => bridge(e, signedOut, { refuse: { sign_in: DENIED } }),
    act: async (t) => {
      await press(t, button('Sign in with Tailscale'));
      await told(t, DENIED, 'assertive');
      await shown(t, button('Sign in with Tailscale'));
    },
    focused: isButton('Sign in with Tailscale'),
    key: 'Tab',
    next: isButton('Having trouble? Run diagnostics'),
    check: async (t) => {
      await shown(t, { css: '.toast', text: DENIED, prefix: true });
      expect(await t.run(() => document.body.innerText.includes('Finish signing in'))).toBe(false);
      expect(await t.run((x) => window.__find(x)?.getAttribute('aria-disabled'), button('Sign in with Tailscale'))).toBeNull();
    },
  },
];

const ENGINES: [string, () => Promise<Engine>][] = [['chromium', chromiumEngine], ['WebKitGTK', webkitEngine]];

for (const [engineName, start] of ENGINES) {
  describe(`${engineName}: the focus goes to a named successor when what has it goes, is disabled or is replaced`, () => {
    let engine: Engine;
    beforeAll(async () => {
      engine = await start();
    });
    afterAll(async () => {
      await engine?.close();
    });
    for (const c of FOCUS) {
      it(c.name, async () => {
        const t = await c.open(engine);
        try {
          await shown(t, { css: '.hero-title, .page-title' });
          await c.act(t);
          await reaches(t, c.focused, 'after the action');
          await c.check?.(t);
          await t.press(c.key);
          await reaches(t, c.next, `after ${c.key}`);
        } finally {
          await t.close();
        }
      });
    }
  });
}
