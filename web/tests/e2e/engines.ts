// Two engines behind one small interface, so that one table of rows runs in both: Debian's
// chromium through playwright-core, and WebKitGTK, the program's own engine, through
// WebKitWebDriver (the W3C protocol on loopback), under a virtual display of its own.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { CDPSession, Page } from 'playwright-core';
import { HANG_LIMIT, launch, type Session } from './harness';

/** Where an element is, found in the page: `css`, then the first shown whose text is `text`. */
export interface Target {
  css: string;
  /** Its text (spaces folded) or `aria-label`, whole, or its start when `prefix`. */
  text?: string;
  prefix?: boolean;
  within?: Target;
}

/** What the engine tells assistive technology of the element that has the focus. */
export interface Focused {
  /** The computed role; "background" when the focus is on the page's body. */
  role: string;
  name: string;
  busy: boolean;
}

export interface Tab {
  /** Runs `fn` in the page with `args` (plain values) and hands back its result, awaited. */
  run<A extends unknown[], R>(fn: (...args: A) => R, ...args: A): Promise<Awaited<R>>;
  /** A key as the user presses it, named as playwright names keys ('Tab', 'Shift+Tab', 'End'). */
  press(key: string): Promise<void>;
  /** Types `text` into what has the focus. */
  type(text: string): Promise<void>;
  /** A click of the pointer on what `target` finds. */
  click(target: Target): Promise<void>;
  focused(): Promise<Focused>;
  close(): Promise<void>;
}

export interface Engine {
  name: string;
  /** Opens `path` of `origin` in a new page. */
  open(origin: string, path: string): Promise<Tab>;
  close(): Promise<void>;
}

type Finder = { __find(t: Target): HTMLElement | null };

// Runs in the page, before its own scripts: the finder the drivers and the rows use.
function installFinder() {
  type T = { css: string; text?: string; prefix?: boolean; within?: T };
  const fold = (s: string | null) => (s ?? '').replace(/\s+/g, ' ').trim();
  const fits = (el: Element, t: T) => {
    if (t.text == null) return true;
    const said = [fold(el.textContent), fold(el.getAttribute('aria-label'))];
    return said.some((s) => (t.prefix ? s.startsWith(t.text as string) : s === t.text));
  };
  const find = (t: T): HTMLElement | null => {
    const scope = t.within ? find(t.within) : document;
    if (!scope) return null;
    return [...scope.querySelectorAll<HTMLElement>(t.css)]
      .find((el) => el.getClientRects().length > 0 && fits(el, t)) ?? null;
  };
  (window as unknown as { __find: typeof find }).__find = find;
}

/** The script each page runs first: the finder, then `more` (a stand-in bridge). */
export const beforePage = (more = '') => `(${installFinder.toString()})();\n${more}`;

// A function to run in the page, as source: the automation evaluates it, which the page's policy
// (no eval) does not govern.
const call = (fn: (...a: never[]) => unknown, args: unknown[]) =>
  `(${fn.toString()})(...${JSON.stringify(args)})`;

export async function chromiumEngine(): Promise<Engine> {
  const session: Session = await launch();
  return {
    name: 'chromium',
    async open(origin, path) {
      // Nothing leaves this machine: every request to another origin is refused.
      await session.context.route((url) => !url.href.startsWith(`${origin}/`), (route) => route.abort());
      const page = await session.context.newPage();
      await page.goto(`${origin}${path}`);
      return chromiumTab(page, await session.context.newCDPSession(page));
    },
    close: () => session.close(),
  };
}

function chromiumTab(page: Page, cdp: CDPSession): Tab {
  return {
    run: (fn, ...args) => page.evaluate(call(fn as never, args)),
    press: (key) => page.keyboard.press(key),
    type: (text) => page.keyboard.type(text),
    async click(target) {
      const handle = await page.evaluateHandle<Node | null>(call((t: Target) => (window as never as Finder).__find(t), [target]));
      const el = handle.asElement();
      if (!el) throw new Error(`nothing to click: ${JSON.stringify(target)}`);
      await el.click();
    },
    async focused() {
      const { result } = await cdp.send('Runtime.evaluate', { expression: 'document.activeElement' });
      const onBody = await page.evaluate(() => document.activeElement == null || document.activeElement === document.body);
      if (onBody || !result.objectId) return { role: 'background', name: '', busy: false };
      const { nodes } = await cdp.send('Accessibility.getPartialAXTree', { objectId: result.objectId, fetchRelatives: false });
      const node = nodes[0];
      return {
        role: String(node?.role?.value ?? ''),
        name: String(node?.name?.value ?? ''),
        busy: node?.properties?.some((p) => p.name === 'busy' && !!p.value.value) ?? false,
      };
    },
    close: () => page.close(),
  };
}

const DRIVER = '/usr/bin/WebKitWebDriver';
// WebKitGTK's own browser, in the library's folder of this machine's architecture.
const MINIBROWSER = readdirSync('/usr/lib').map((dir) => join('/usr/lib', dir, 'webkit2gtk-4.1/MiniBrowser'))
  .find((path) => existsSync(path)) ?? '/usr/lib/webkit2gtk-4.1/MiniBrowser';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
// WebDriver's names of the keys the rows press.
const KEYS: Record<string, string> = {
  Tab: '\uE004', Enter: '\uE007', Shift: '\uE008', Escape: '\uE00C', Space: ' ', End: '\uE010', Home: '\uE011',
  ArrowLeft: '\uE012', ArrowUp: '\uE013', ArrowRight: '\uE014', ArrowDown: '\uE015',
};

const freePort = () => new Promise<number>((resolve, reject) => {
  const s = createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => {
    const addr = s.address();
    s.close(() => resolve(typeof addr === 'object' && addr ? addr.port : 0));
  });
});

/**
 * WebKitGTK as the program embeds it, in its MiniBrowser: the driver and the browser it starts
 * run under a display and a session bus of their own (xvfb-run, dbus-run-session), so the run
 * needs no desktop.
 */
export async function webkitEngine(): Promise<Engine> {
  for (const need of [DRIVER, MINIBROWSER, '/usr/bin/xvfb-run', '/usr/bin/dbus-run-session']) {
    if (!existsSync(need)) throw new Error(`WebKitGTK's run needs ${need} (scripts/install-deps installs it)`);
  }
  const port = await freePort();
  const home = mkdtempSync(join(tmpdir(), 'tavilon-webkit-'));
  const env: NodeJS.ProcessEnv = { ...process.env, HOME: home, XDG_CACHE_HOME: join(home, 'cache'), XDG_DATA_HOME: join(home, 'data') };
  // WebKit's own sandbox refuses to start as root.
  if (process.getuid?.() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  const driver: ChildProcess = spawn('xvfb-run', ['-a', 'dbus-run-session', '--', DRIVER, `--port=${port}`],
    { env, detached: true, stdio: 'ignore' });
  let ended = false;
  driver.once('exit', () => { ended = true; });
  const stop = () => {
    if (!ended && driver.pid) {
      try { process.kill(-driver.pid, 'SIGTERM'); } catch { /* gone already */ }
    }
    rmSync(home, { recursive: true, force: true });
  };

  const send = async (method: string, path: string, body?: unknown) => {
    const r = await fetch(`http://127.0.0.1:${port}${path}`, {
      method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    const reply = await r.json() as { value: unknown };
    if (!r.ok) throw new Error(`WebDriver ${method} ${path}: ${JSON.stringify(reply.value)}`);
    return reply.value as never;
  };
  try {
    for (;;) {
      if (ended) throw new Error('WebKitWebDriver ended before it answered');
      try {
        if ((await send('GET', '/status') as { ready?: boolean }).ready !== false) break;
      } catch (e) {
        if (!(e instanceof TypeError)) throw e; // not listening yet
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    const { sessionId } = await send('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: MINIBROWSER, args: ['--automation'] } } },
    }) as { sessionId: string };
    const at = `/session/${sessionId}`;
    await send('POST', `${at}/timeouts`, { script: HANG_LIMIT, pageLoad: HANG_LIMIT });
    await send('POST', `${at}/window/rect`, { width: 440, height: 760 }).catch(() => undefined);
    const run = (fn: (...a: never[]) => unknown, args: unknown[]) =>
      send('POST', `${at}/execute/sync`, { script: `return ${call(fn, args)};`, args: [] });
    const keys = (actions: { type: 'keyDown' | 'keyUp'; value: string }[]) =>
      send('POST', `${at}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions }] });
    const tab: Tab = {
      run: (fn, ...args) => run(fn as never, args),
      async press(key) {
        const names = key.split('+').map((k) => KEYS[k] ?? k);
        await keys([
          ...names.map((value) => ({ type: 'keyDown' as const, value })),
          ...names.reverse().map((value) => ({ type: 'keyUp' as const, value })),
        ]);
      },
      type: (text) => keys([...text].flatMap((value) => [{ type: 'keyDown' as const, value }, { type: 'keyUp' as const, value }])),
      async click(target) {
        const el = await run((t: Target) => (window as never as Finder).__find(t), [target]) as Record<string, string> | null;
        if (!el) throw new Error(`nothing to click: ${JSON.stringify(target)}`);
        await send('POST', `${at}/element/${el[ELEMENT]}/click`, {});
      },
      async focused() {
        const el = await run(() => (document.activeElement === document.body ? null : document.activeElement), []) as
          Record<string, string> | null;
        if (!el) return { role: 'background', name: '', busy: false };
        const id = el[ELEMENT];
        const [role, name] = await Promise.all([
          send('GET', `${at}/element/${id}/computedrole`), send('GET', `${at}/element/${id}/computedlabel`),
        ]) as [string, string];
        // WebDriver has no word for busy: the attribute the engine exposes it from.
        const busy = await run(() => document.activeElement?.getAttribute('aria-busy') === 'true', []) as boolean;
        return { role, name, busy };
      },
      close: async () => undefined,
    };
    return {
      name: 'webkitgtk',
      async open(origin, path) {
        await send('POST', `${at}/url`, { url: `${origin}${path}` });
        return tab;
      },
      async close() {
        try {
          await send('DELETE', at);
        } finally {
          stop();
        }
      },
    };
  } catch (e) {
    stop();
    throw e;
  }
}
