// Serves the built page on 127.0.0.1 and drives Debian's chromium through playwright-core.
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import { extname, join, normalize } from 'node:path';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import type { Snapshot } from '../../src/backend/types';

const DIST = new URL('../../dist/', import.meta.url).pathname;
const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
};
// The window's policy; the page must run under it unchanged.
const CSP = "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' ipc:";

/**
 * `script(text)` hands back a path under which the page loads with `text` run before its own
 * scripts, as a script file of the page's origin (the window's policy allows no other): for a
 * browser driven without init scripts (WebDriver).
 */
export function serveDist(): Promise<{ server: Server; origin: string; script: (text: string) => string }> {
  const scripts: string[] = [];
  const server = createServer((req, res) => {
    let path = normalize(decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    const withScript = /^\/with\/(\d+)(\/.*)$/.exec(path);
    if (withScript) path = withScript[2];
    const headers = { 'content-security-policy': CSP };
    if (withScript && path === '/before.js') {
      const text = scripts[Number(withScript[1])];
      if (text == null) return void res.writeHead(404).end();
      res.writeHead(200, { ...headers, 'content-type': TYPES['.js'] });
      return void res.end(text);
    }
    let file = join(DIST, path === '/' ? 'index.html' : path);
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html');
      let body: Buffer | string = readFileSync(file);
      if (withScript && extname(file) === '.html') {
        body = body.toString().replace('<script', '<script src="./before.js"></script>\n    <script');
      }
      res.writeHead(200, { ...headers, 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  const script = (text: string) => `/with/${scripts.push(text) - 1}/index.html`;
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const addr = server.address();
      const port = typeof addr === 'object' && addr ? addr.port : 0;
      resolve({ server, origin: `http://127.0.0.1:${port}`, script });
    });
  });
}

/**
 * How long one wait (a page to load, an element to come, an action to be possible) may take before
 * it is taken for a hang. No step takes long, but a busy machine slows every one of them: the
 * limit is there to end a hang with what never came, not to time the page.
 */
export const HANG_LIMIT = 120_000;

export interface Session {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launch(options: { colorScheme?: 'light' | 'dark'; timezoneId?: string } = {}): Promise<Session> {
  const dir = mkdtempSync(join(tmpdir(), 'tavilon-chromium-'));
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 440, height: 720 },
    colorScheme: options.colorScheme ?? 'light',
    timezoneId: options.timezoneId,
    locale: 'en-US',
  });
  context.setDefaultTimeout(HANG_LIMIT);
  return {
    context,
    async close() {
      await context.close();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

/**
 * `query` adds to the address what the program puts there (`platform=linux`); `clock` hands the
 * page's time to the test (page.clock) before it loads. The clock is the whole session's (its
 * browser context's), so only a session of the test's own should take it. `lateViews` serves the
 * code of the views loaded when their tab is first chosen that many milliseconds late, as a busy
 * machine may: a test that holds the clock must not move it before the view is drawn.
 */
export async function openPage(
  s: Session, origin: string, scenario?: string, init?: string,
  { query, clock, lateViews }: { query?: string; clock?: boolean; lateViews?: number } = {},
): Promise<Page> {
  // Nothing leaves this machine: every request to another origin is refused.
  await s.context.route((url) => !url.href.startsWith(`${origin}/`), (route) => route.abort());
  const page = await s.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  (page as Page & { errors: string[] }).errors = errors;
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  if (lateViews) {
    await page.route(/\/assets\/(Diagnostics|Devices|Settings)-[^/]*\.js$/, async (route) => {
      await new Promise((r) => setTimeout(r, lateViews));
      // A page closed meanwhile asks for nothing more.
      await route.continue().catch(() => {});
    });
  }
  const params = [scenario && `scenario=${scenario}`, query].filter(Boolean).join('&');
  await page.goto(`${origin}/index.html${params ? `?${params}` : ''}`);
  return page;
}

export const SHOTS = new URL('../../screenshots/', import.meta.url).pathname;

/** The RGBA pixels of a part of the page as drawn (decoded by the page itself). */
export async function pixels(page: Page, clip: { x: number; y: number; width: number; height: number }) {
  const png = (await page.screenshot({ clip })).toString('base64');
  return page.evaluate(async (b64) => {
    const img = new Image();
    img.src = `data:image/png;base64,${b64}`;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const g = canvas.getContext('2d') as CanvasRenderingContext2D;
    g.drawImage(img, 0, 0);
    return { width: img.width, height: img.height, data: Array.from(g.getImageData(0, 0, img.width, img.height).data) };
  }, png);
}

/** Resolves once the page has drawn two more frames. */
export const frames = (page: Page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// A stand-in for the desktop shell's bridge, steered from the test (page.evaluate of `emit`),
// which records the commands it is sent (`calls`). The commands named in `hold` are answered
// only when the test says so (`answer`), which makes a busy state last as long as a test needs.
function installFakeBridge(cfg: {
  snapshot: Snapshot; getSnapshot: 'ok' | 'fail' | 'hold'; refuse: Record<string, string | string[]>;
  replies?: Record<string, unknown>; hold?: string[];
}) {
  const refusals: Record<string, number> = {};
  const listeners: Record<string, ((p: unknown) => void)[]> = { snapshot: [], 'event-logged': [], navigate: [] };
  let release: ((s: unknown) => void) | undefined;
  const w = window as unknown as Record<string, unknown>;
  const calls: [string, unknown][] = [];
  // The commands that answer with a list answer an empty one unless the test sets one: null is no
  // answer the core gives them.
  const replies: Record<string, unknown> = { get_events: [], admin_devices: [], ...cfg.replies };
  const waiting: Record<string, (() => void)[]> = {};
  w.__fake = {
    emit: (ev: string, p: unknown) => listeners[ev].forEach((f) => f(p)),
    release: (s: unknown) => release?.(s),
    answer: (cmd: string) => (waiting[cmd] ?? []).splice(0).forEach((go) => go()),
    waiting: (cmd: string) => waiting[cmd]?.length ?? 0,
    reply: (cmd: string, value: unknown) => { replies[cmd] = value; },
    calls,
  };
  const reply = (cmd: string): Promise<unknown> => {
    const no = cfg.refuse[cmd];
    if (Array.isArray(no)) {
      refusals[cmd] = (refusals[cmd] ?? -1) + 1;
      return Promise.reject(no[refusals[cmd] % no.length]);
    }
    if (no) return Promise.reject(no);
    return Promise.resolve(replies[cmd] ?? null);
  };
  w.__TAVILON__ = {
    invoke(cmd: string, args: unknown) {
      calls.push([cmd, args]);
      if (cmd === 'get_snapshot') {
        if (cfg.getSnapshot === 'fail') return Promise.reject('state for field `engine` is not registered');
        if (cfg.getSnapshot === 'hold') return new Promise((r) => { release = r; });
        return Promise.resolve(cfg.snapshot);
      }
      if (cfg.hold?.includes(cmd)) {
        return new Promise((resolve, reject) => {
          (waiting[cmd] ??= []).push(() => { reply(cmd).then(resolve, reject); });
        });
      }
      return reply(cmd);
    },
    listen(ev: string, h: (p: unknown) => void) {
      listeners[ev].push(h);
      return () => listeners[ev].splice(listeners[ev].indexOf(h), 1);
    },
    openUrl: () => Promise.resolve(),
    saveDialog: () => Promise.resolve(null),
  };
}

export const withBridge = (cfg: Parameters<typeof installFakeBridge>[0]) =>
  `(${installFakeBridge.toString()})(${JSON.stringify(cfg)})`;
export const emit = (page: Page, ev: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as { __fake: { emit(e: unknown, p: unknown): void } }).__fake.emit(e, p), [ev, payload]);

/** The commands the page sent through the stand-in bridge, in order: [name, arguments]. */
export const bridgeCalls = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fake: { calls: [string, unknown][] } }).__fake.calls);

type Fake = { answer(cmd: string): void; waiting(cmd: string): number; reply(cmd: string, value: unknown): void };

/** Waits until the page has sent `command` and the call waits for its answer (`hold`). */
export const heldCall = (page: Page, command: string) => page.waitForFunction(
  (cmd) => (window as unknown as { __fake: Fake }).__fake.waiting(cmd) > 0, command);
/** Answers the held calls of `command` as the stand-in is set to answer it. */
export const answer = (page: Page, command: string) => page.evaluate(
  (cmd) => (window as unknown as { __fake: Fake }).__fake.answer(cmd), command);
/** Sets what the stand-in answers `command` from now on. */
export const setReply = (page: Page, command: string, value: unknown) => page.evaluate(
  ([cmd, v]) => (window as unknown as { __fake: Fake }).__fake.reply(cmd as string, v), [command, value] as const);

// Put before the page's scripts: the page's visibility as the test sets it (`setHidden`), as a
// window the program hides or shows tells it, and the parts the page draws again (`drawnAgain`).
function installWatch() {
  let hidden = false;
  const w = window as unknown as Record<string, unknown>;
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
  w.__setHidden = (h: boolean) => {
    hidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
  };
  const drawn: string[] = [];
  w.__drawn = drawn;
  w.__tavilonDrawn = (what: string, key: string) => drawn.push(`${what} ${key}`);
}

export const watchPage = `(${installWatch.toString()})();\n`;
type Watched = { __setHidden(h: boolean): void; __drawn: string[] };
export const setHidden = (page: Page, hidden: boolean) =>
  page.evaluate((h) => (window as unknown as Watched).__setHidden(h), hidden);
/** What the page drew again since the last call ("admin-row hostname"), in order. */
export const drawnAgain = (page: Page) => page.evaluate(() => (window as unknown as Watched).__drawn.splice(0));
/** Resolves once the page has run the tasks queued before it, React's included (its clock held or not). */
export const settled = (page: Page) => page.evaluate(async () => {
  for (let i = 0; i < 5; i++) {
    await new Promise((r) => {
      const c = new MessageChannel();
      c.port1.onmessage = r;
      c.port2.postMessage(0);
    });
  }
});
