// WCAG 2.1 A and AA, and axe's best practices, over every sample state in both themes: axe-core,
// plus contrast measured
// from the drawn pixels, which also covers what axe leaves undecided (gradients, translucent
// cards, open dialogs) and the non-text parts axe does not check (the table NON_TEXT below).
import { readFileSync } from 'node:fs';
import type { Server } from 'node:http';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, expect, it } from 'vitest';
import { crowd, scenarioSnapshot } from '../../src/backend/mock';
import { frames, launch, openPage, serveDist } from './harness';

const AXE = readFileSync(new URL('../../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');

let server: Server;
let origin: string;
beforeAll(async () => { ({ server, origin } = await serveDist()); });
afterAll(() => { server?.close(); });

type Step = 'home' | 'picker' | 'diagnostics' | 'devices' | 'devices-admin' | 'actions-menu' | 'settings'
  | 'select-menu' | 'sign-out' | 'setup-diagnostics' | 'scroller' | 'list-middle';

// Every scenario, and the views, menus and dialogs reached from some of them.
const TABLE: [string, Step[]][] = [
  ['disconnected', ['home', 'picker', 'diagnostics', 'devices', 'settings', 'select-menu', 'sign-out']],
  ['connected', ['home']],
  ['connecting', ['home']],
  ['gateway-offline', ['home']],
  ['conflict', ['home']],
  ['host-online', ['home', 'scroller']],
  ['host-pending', ['home', 'devices-admin', 'actions-menu', 'settings']],
  ['host-off', ['home']],
  ['onboarding', ['home']],
  ['no-tailscale', ['home', 'setup-diagnostics']],
  ['not-running', ['home']],
  ['needs-login', ['home']],
  ['no-gateways', ['home', 'picker']],
  ['not-operator', ['home']],
  ['no-password-prompt', ['home']],
  ['no-tray', ['home', 'settings']],
  // A tailnet of 2,000 more devices: the lists draw the rows near their view.
  ['disconnected&devices=2000', ['devices', 'devices-admin', 'list-middle']],
];

const tab = async (page: Page, name: string, heading: string) => {
  await page.getByRole('tab', { name }).click();
  await page.getByRole('heading', { name: heading, exact: true }).first().waitFor();
};

async function reach(page: Page, step: Step): Promise<void> {
  switch (step) {
    case 'home':
      await page.locator('.hero-title, .onboard .page-title').first().waitFor();
      return;
    case 'picker': {
      await page.locator('.action-bar .btn.text, .row.pressable').first().click();
      await page.getByRole('dialog', { name: 'Choose a gateway' }).waitFor();
      const list = page.getByRole('listbox');
      if (await list.count()) {
        await list.focus();
        await page.keyboard.press('ArrowDown');
        await page.locator('.gw-item[data-highlighted]').waitFor();
      }
      return;
    }
    case 'diagnostics':
      await tab(page, 'Diagnostics', 'Network');
      return;
    case 'setup-diagnostics':
      await page.getByRole('button', { name: 'Having trouble? Run diagnostics' }).click();
      await page.getByRole('heading', { name: 'Network', exact: true }).waitFor();
      return;
    case 'devices':
      await tab(page, 'Devices', 'Manage access');
      return;
    case 'devices-admin':
      await tab(page, 'Devices', 'Manage access');
      await page.getByLabel('Tailscale API access token').fill('tskey-api-sample');
      await page.getByRole('button', { name: 'Save token' }).click();
      await page.getByRole('heading', { name: 'All devices' }).waitFor();
      return;
    case 'settings':
      await tab(page, 'Settings', 'Account');
      return;
    case 'select-menu':
      // Opened from the keyboard, its current value highlighted.
      await page.locator('.select-trigger').focus();
      await page.keyboard.press('ArrowDown');
      await page.locator('.menu-item[data-highlighted]').waitFor();
      return;
    case 'actions-menu':
      await page.getByRole('button', { name: 'Actions for office-pc' }).focus();
      await page.keyboard.press('Enter');
      await page.locator('.menu-item[data-highlighted]').waitFor();
      return;
    case 'list-middle':
      await page.locator('.page').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
      await page.waitForFunction(() => {
        const view = (document.querySelector('.page') as HTMLElement).getBoundingClientRect();
        return document.elementFromPoint(view.x + view.width / 2, view.y + view.height / 2)?.closest('.admin-row');
      });
      // Until the rows drawn have settled where the view shows them.
      for (let was = ''; ;) {
        await frames(page);
        const now = await page.evaluate(() => [...document.querySelectorAll('.admin-row')]
          .map((r) => `${r.getBoundingClientRect().top}`).join());
        if (now === was) break;
        was = now;
      }
      return;
    case 'scroller':
      await page.locator('body').focus();
      while (!(await page.evaluate(() => document.activeElement?.classList.contains('page')))) {
        await page.keyboard.press('Tab');
      }
      return;
    case 'sign-out':
      await page.getByRole('button', { name: 'Sign out of Tailscale' }).click();
      await page.getByRole('alertdialog', { name: 'Leave your tailnet?' }).waitFor();
      return;
  }
}

async function axeViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  const found = await page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(c: unknown, o: unknown): Promise<{ violations: { id: string; nodes: { target: unknown[]; failureSummary?: string }[] }[] }> } }).axe;
    const r = await axe.run(document, {
      runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
      rules: { 'label-content-name-mismatch': { enabled: true } },
    });
    return r.violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}: ${(n.failureSummary ?? '').replace(/\s+/g, ' ')}`));
  });
  return found;
}

interface Run { text: string; color: string; need: number; rects: { x: number; y: number; w: number; h: number }[] }
interface Part { name: string; x: number; y: number; against: [number, number] }

// Text runs with their colour and the contrast they need; non-text parts as pairs of points
// whose colours must differ by 3:1.
function collect(): { runs: Run[]; parts: Part[] } {
  const runs: Run[] = [];
  const skip = '[aria-hidden="true"], .sr-only, [hidden], :disabled, [data-disabled], [aria-disabled="true"]';
  // What lies under an open menu is not seen; under an open modal dialog, nothing can be used.
  const shown = (l: Element) => !l.closest('[hidden]') && l.getBoundingClientRect().width > 0;
  const menus = [...document.querySelectorAll('.menu')].filter(shown);
  const modal = [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].find(shown);
  const overlaps = (a: DOMRect, b: DOMRect) => a.x < b.right && b.x < a.right && a.y < b.bottom && b.y < a.bottom;
  // Only what the picture of the window shows can be measured in it: a long list draws rows
  // beyond its view, which the window's edges or a scroller's clip.
  const inPicture = (el: Element, r: DOMRect) => {
    if (!overlaps(r, new DOMRect(0, 0, innerWidth, innerHeight))) return false;
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowY !== 'visible' && !overlaps(r, a.getBoundingClientRect())) return false;
    }
    return true;
  };
  const underMenu = (el: Element) =>
    menus.some((m) => !m.contains(el) && overlaps(m.getBoundingClientRect(), el.getBoundingClientRect()));
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!el || !n.textContent?.trim() || el.closest(skip) || underMenu(el)) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility !== 'visible') continue;
    let opacity = 1;
    for (let e: Element | null = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width >= 2 && r.height >= 4 && inPicture(el, r))
      .map((r) => ({ x: r.x, y: r.y, w: r.width, h: r.height }));
    if (!rects.length) continue;
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (Number(cs.fontWeight) >= 700 && size >= 18.66);
    runs.push({ text: n.textContent.trim().slice(0, 40), color: `${cs.color}|${opacity}`, need: large ? 3 : 4.5, rects });
  }
  for (const input of document.querySelectorAll('input[placeholder]')) {
    const i = input as HTMLInputElement;
    if (i.value || i.closest(skip)) continue;
    const r = i.getBoundingClientRect();
    const pad = parseFloat(getComputedStyle(i).paddingLeft);
    runs.push({ text: `placeholder ${i.placeholder}`, color: `${getComputedStyle(i, '::placeholder').color}|1`, need: 4.5,
      rects: [{ x: r.x + pad, y: r.y + r.height / 2 - 5, w: 40, h: 10 }] });
  }
  // The non-text parts a user must see, each as a point on it and one beside it (text is hidden
  // when the picture is taken): selector, name, and the two points from its box.
  type At = [number, number];
  const mid = (r: DOMRect): At => [r.x + r.width / 2, r.y + r.height / 2];
  const NON_TEXT: [string, (el: Element) => string, (el: Element, r: DOMRect) => [At, At] | null][] = [
    ['.switch-control', (el) => `switch track (${el.getAttribute('data-state') === 'checked' ? 'on' : 'off'})`, (el, r) => {
      const on = el.getAttribute('data-state') === 'checked';
      return [[on ? r.x + 5 : r.right - 5, r.y + r.height / 2], [r.x - 3, r.y + r.height / 2]];
    }],
    ['.switch-control', (el) => `switch thumb (${el.getAttribute('data-state') === 'checked' ? 'on' : 'off'})`, (el, r) => {
      const on = el.getAttribute('data-state') === 'checked';
      return [mid((el.querySelector('.switch-thumb') as Element).getBoundingClientRect()),
        [on ? r.x + 5 : r.right - 5, r.y + r.height / 2]];
    }],
    // The picker's ring just outside the option, against the dialog beyond it.
    ['.gw-item[data-highlighted]', () => 'highlighted option', (_el, r) =>
      [[r.x - 2, r.y + r.height / 2], [r.x - 8, r.y + r.height / 2]]],
    // A menu's highlighted item against a plain item of the same menu.
    ['.menu-item[data-highlighted]', (el) => `highlighted item of ${el.closest('[data-scope]')?.getAttribute('data-scope')}`, (el, r) => {
      const plain = el.parentElement?.querySelector('.menu-item:not([data-highlighted]):not([data-disabled])');
      return plain ? [[r.x + 4, r.y + 4], [plain.getBoundingClientRect().x + 4, plain.getBoundingClientRect().y + 4]] : null;
    }],
    // The chosen mode's pill against the track the other mode shows.
    ['.segment-indicator', () => 'chosen mode pill', (el, r) => {
      const other = el.parentElement?.querySelector('.segment-item[aria-pressed="false"]');
      return other ? [[r.x + 4, r.y + r.height / 2], mid(other.getBoundingClientRect())] : null;
    }],
    // The token field's edge against the card around it.
    ['.password-control', () => 'token field edge', (_el, r) =>
      [[r.x + 0.4, r.y + r.height / 2], [r.x - 4, r.y + r.height / 2]]],
    // The scroller's focus ring, drawn inside it, against the page beyond the ring.
    ['.page:focus-visible', () => 'scroller focus ring', (_el, r) =>
      [[r.x + 1, r.y + r.height / 2], [r.x + 7, r.y + r.height / 2]]],
  ];
  const parts: Part[] = [];
  // Decorative parts are hidden from screen readers but still drawn: only what is off is skipped.
  const off = '[hidden], :disabled, [data-disabled], [aria-disabled="true"]';
  for (const [selector, name, points] of NON_TEXT) {
    for (const el of document.querySelectorAll(selector)) {
      if (el.closest(off) || underMenu(el) || (modal && !modal.contains(el)) || !inPicture(el, el.getBoundingClientRect())) continue;
      const at = points(el, el.getBoundingClientRect());
      if (at) parts.push({ name: name(el), x: at[0][0], y: at[0][1], against: at[1] });
    }
  }
  return { runs, parts };
}

// Runs in the page: decodes the picture taken with the text hidden and measures each run and part.
async function measure(arg: { png: string; runs: Run[]; parts: Part[] }): Promise<string[]> {
  const img = new Image();
  img.src = `data:image/png;base64,${arg.png}`;
  await img.decode();
  const canvas = document.createElement('canvas');
  [canvas.width, canvas.height] = [img.width, img.height];
  const g = canvas.getContext('2d') as CanvasRenderingContext2D;
  g.drawImage(img, 0, 0);
  const data = g.getImageData(0, 0, img.width, img.height).data;
  const at = (x: number, y: number): number[] => {
    const i = (Math.min(img.height - 1, Math.max(0, Math.round(y))) * img.width
      + Math.min(img.width - 1, Math.max(0, Math.round(x)))) * 4;
    return [data[i], data[i + 1], data[i + 2]];
  };
  const linear = (c: number) => { const v = c / 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
  const lum = (c: number[]) => 0.2126 * linear(c[0]) + 0.7152 * linear(c[1]) + 0.0722 * linear(c[2]);
  const ratio = (p: number[], q: number[]) => {
    const [a, b] = [lum(p), lum(q)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  };
  const parse = (text: string): number[] => {
    const [css, opacity] = text.split('|');
    const n = (css.match(/[\d.]+/g) ?? []).map(Number);
    const rgb = css.startsWith('color(') ? n.slice(0, 3).map((v) => v * 255) : n.slice(0, 3);
    return [...rgb, (n.length > 3 ? n[3] : 1) * Number(opacity)];
  };
  const failures: string[] = [];
  for (const run of arg.runs) {
    const [r, gr, b, a] = parse(run.color);
    const seen: number[] = [];
    for (const rect of run.rects) {
      for (let y = rect.y + 1; y < Math.min(rect.y + rect.h - 1, img.height); y += 2) {
        for (let x = rect.x + 1; x < Math.min(rect.x + rect.w - 1, img.width); x += 2) {
          const bg = at(x, y);
          seen.push(ratio([r, gr, b].map((c, k) => c * a + bg[k] * (1 - a)), bg));
        }
      }
    }
    if (!seen.length) continue;
    seen.sort((p, q) => p - q);
    // The worst but for a few stray pixels (a border line, an anti-aliased corner).
    const worst = seen[Math.floor(seen.length * 0.05)];
    if (worst < run.need) failures.push(`contrast ${worst.toFixed(2)} < ${run.need}: "${run.text}" (${run.color})`);
  }
  for (const part of arg.parts) {
    const got = ratio(at(part.x, part.y), at(...part.against));
    if (got < 3) failures.push(`non-text contrast ${got.toFixed(2)} < 3: ${part.name}`);
  }
  return failures;
}

async function contrastFailures(page: Page, measured: Set<string>): Promise<string[]> {
  const { runs, parts } = await page.evaluate(collect);
  for (const p of parts) measured.add(`${p.name.replace(/ \(.*\)$/, '')}`);
  const style = await page.addStyleTag({
    content: '*, *::placeholder { color: transparent !important; -webkit-text-fill-color: transparent !important; text-shadow: none !important; }',
  });
  await frames(page);
  const png = (await page.screenshot()).toString('base64');
  await style.evaluate((el) => (el as HTMLElement).remove());
  return page.evaluate(measure, { png, runs, parts });
}

it('every scenario passes WCAG 2.1 A and AA and the best practices, light and dark', async () => {
  const failures: string[] = [];
  const measured = new Set<string>();
  for (const scheme of ['light', 'dark'] as const) {
    const session = await launch({ colorScheme: scheme });
    try {
      for (const [scenario, steps] of TABLE) {
        const page = await openPage(session, origin, scenario);
        await page.setViewportSize({ width: 440, height: 1400 });
        await page.emulateMedia({ reducedMotion: 'reduce' });
        for (const step of steps) {
          await reach(page, step);
          await frames(page);
          const where = `${scheme} ${scenario} ${step}`;
          for (const f of [...await axeViolations(page), ...await contrastFailures(page, measured)]) failures.push(`${where}: ${f}`);
          if (step === 'picker' || step === 'sign-out') {
            await page.keyboard.press('Escape');
            await page.locator('[role="dialog"], [role="alertdialog"]').first().waitFor({ state: 'hidden' });
          }
          if (step === 'select-menu' || step === 'actions-menu') {
            await page.keyboard.press('Escape');
            await page.locator('.menu-item').first().waitFor({ state: 'hidden' });
          }
        }
        await page.close();
      }
    } finally {
      await session.close();
    }
  }
  expect(failures).toEqual([]);
  // Each non-text part was drawn and measured somewhere along the way.
  expect([...measured].sort()).toEqual([
    'chosen mode pill', 'highlighted item of menu', 'highlighted item of select', 'highlighted option',
    'scroller focus ring', 'switch thumb', 'switch track', 'token field edge',
  ]);
});

// The rows of the Devices view's lists, in order: the local client's (the Snapshot's order) and
// the administration API's (this device first, then by name), each with `more` devices added.
const now = Date.now();
const sample = scenarioSnapshot('disconnected', now, 'linux');
const peers = (more: number) => [...sample.devices, ...crowd(more, now).peers].map((d) => d.name);
const admin = (more: number) => {
  const { compare } = new Intl.Collator('en-US');
  const others = [...sample.devices.map((d) => d.name), ...crowd(more, now).api.map((d) => d.hostname)];
  return [sample.tailscale.selfName, ...others.sort(compare)];
};

// What a screen reader is told of each long list however few of its rows are drawn: a list, by
// name, of its whole size, each row drawn at its place in it; and the count its view shows.
// Each row: scenario, the steps to the list, its name, its rows in order, the count shown.
const LISTS: [string, Step[], string, string[], string][] = [
  ['disconnected', ['devices'], 'Other devices', peers(0), '2 online · 4 devices'],
  ['disconnected', ['devices-admin'], 'All devices', admin(0), '5 devices'],
  ['disconnected&devices=2000', ['devices'], 'Other devices', peers(2000), '1336 online · 2004 devices'],
  ['disconnected&devices=2000', ['devices-admin', 'list-middle'], 'All devices', admin(2000), '2005 devices'],
];

it('a long list tells its size and each row its place, and its view how many there are', async () => {
  const failures: string[] = [];
  const session = await launch();
  try {
    for (const [scenario, steps, name, rows, count] of LISTS) {
      const page = await openPage(session, origin, scenario);
      for (const step of steps) await reach(page, step);
      const group = page.locator(`.group[aria-label="${name}"]`);
      await group.locator('.row-label').first().waitFor();
      const where = `${scenario} ${steps.at(-1)} ${name}`;
      const lists = await page.getByRole('list', { name, exact: true }).count();
      if (lists !== 1) failures.push(`${where}: ${lists} lists of that name`);
      const told = await group.evaluate((g) => ({
        count: g.querySelector('.group-end')?.textContent ?? '',
        // The rows drawn, each with whether a block of rows not drawn comes before it.
        rows: [...g.querySelector('.windowed')?.children ?? []].flatMap((el, i, all) => el.classList.contains('win-gap') ? [] : [{
          role: el.getAttribute('role'), place: Number(el.getAttribute('aria-posinset')),
          size: Number(el.getAttribute('aria-setsize')), name: el.querySelector('.row-label')?.firstChild?.textContent ?? '',
          afterGap: i > 0 && all[i - 1].classList.contains('win-gap'),
        }]),
      }));
      if (told.count !== count) failures.push(`${where}: the view shows "${told.count}", not "${count}"`);
      if (rows.length > 100 && told.rows.length > 100) failures.push(`${where}: ${told.rows.length} rows drawn`);
      let before = 0;
      for (const r of told.rows) {
        const at = `${where}: the row "${r.name}"`;
        if (r.role !== 'listitem') failures.push(`${at} is no list item`);
        if (r.size !== rows.length) failures.push(`${at} tells a list of ${r.size}, not ${rows.length}`);
        if (rows[r.place - 1] !== r.name) failures.push(`${at} tells place ${r.place}, not ${rows.indexOf(r.name) + 1}`);
        if ((r.place === before + 1) === r.afterGap) failures.push(`${at} at ${r.place} follows ${before}, gap ${r.afterGap}`);
        before = r.place;
      }
      if (told.rows[0]?.place !== 1 || before !== rows.length) failures.push(`${where}: drawn from ${told.rows[0]?.place} to ${before}`);
      await page.close();
    }
  } finally {
    await session.close();
  }
  expect(failures).toEqual([]);
});
