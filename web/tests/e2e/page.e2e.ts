import { mkdirSync } from 'node:fs';
import type { Server } from 'node:http';
import type { Locator, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { apiDevices, crowd, scenarioSnapshot } from '../../src/backend/mock';
import type { ApiDevice, Snapshot } from '../../src/backend/types';
import { OPERATOR_NOT_SHOWN, OPERATOR_WAIT_MS } from '../../src/views/Onboarding';
import {
  answer, bridgeCalls, drawnAgain, emit, frames, heldCall, launch, openPage, pixels, serveDist, setHidden, settled,
  SHOTS, watchPage, withBridge, type Session,
} from './harness';

let server: Server;
let origin: string;
let light: Session;

beforeAll(async () => {
  mkdirSync(SHOTS, { recursive: true });
  ({ server, origin } = await serveDist());
  light = await launch({ colorScheme: 'light' });
});
afterAll(async () => {
  await light?.close();
  server?.close();
});

const heading = (page: Page, name: string) =>
  page.getByRole('heading', { name, exact: true }).first().waitFor();
const seen = (page: Page, text: string | RegExp) =>
  page.getByText(text, typeof text === 'string' ? { exact: true } : undefined).first().waitFor();
const tab = (page: Page, name: string) => page.getByRole('tab', { name }).click();
const toasts = (page: Page) => page.locator('.toast[data-state="open"]');
const pageErrors = (page: Page) => (page as Page & { errors: string[] }).errors;
// A page's clock is its browser context's: a test that holds the time has a context of its own.
async function ownClock(test: (session: Session) => Promise<void>): Promise<void> {
  const own = await launch({ colorScheme: 'light' });
  try {
    await test(own);
  } finally {
    await own.close();
  }
}

// Title and one main control of each scenario.
const SCENARIOS: [string, string, string][] = [
  ['disconnected', 'Not connected', 'Connect to home-server'],
  ['connected', 'Connected', 'Disconnect'],
  ['connecting', 'Connecting…', 'Disconnect'],
  ['gateway-offline', 'Gateway offline', 'Disconnect'],
  ['conflict', 'Not connected', 'Connect to home-server'],
  ['host-online', 'Gateway online', 'Stop sharing'],
  ['host-pending', 'Waiting for approval', 'Admin console'],
  ['host-off', 'Not sharing', 'Start sharing'],
  ['onboarding', 'How will you use this computer?', 'Continue'],
  ['no-tailscale', 'Install Tailscale', 'Open download page'],
  ['no-tailscale&platform=windows', 'Install Tailscale', 'Download and install'],
  ['not-operator', 'Permission to change Tailscale', 'Allow this account'],
  ['no-password-prompt', 'Permission to change Tailscale', 'Copy'],
  ['not-running', 'Start Tailscale', 'Start Tailscale'],
  ['not-running&platform=windows', 'Start Tailscale', 'Open Tailscale'],
  ['no-tray', 'Not connected', 'Connect to home-server'],
  ['needs-login', 'Sign in', 'Sign in with Tailscale'],
  ['no-gateways', 'Not connected', 'Choose a gateway'],
];

describe('scenarios', () => {
  it('each shows its title and main control, light and dark, with no script error', async () => {
    const dark = await launch({ colorScheme: 'dark' });
    try {
      for (const [session, scheme] of [[light, 'light'], [dark, 'dark']] as const) {
        for (const [scenario, title, control] of SCENARIOS) {
          const page = await openPage(session, origin, scenario);
          await heading(page, title);
          await page.getByRole('button', { name: control }).first().waitFor();
          await page.screenshot({ path: `${SHOTS}${scenario}-${scheme}.png` });
          if (scenario === 'host-pending') {
            for (const [name, title] of [['Diagnostics', 'Tailscale'], ['Devices', 'Manage access'], ['Settings', 'Gateway']]) {
              await tab(page, name);
              await heading(page, title);
              await page.screenshot({ path: `${SHOTS}${name.toLowerCase()}-${scheme}.png` });
            }
          }
          expect(pageErrors(page), scenario).toEqual([]);
          await page.close();
        }
      }
      // Texts the scenarios exist for.
      const p = await openPage(light, origin, 'gateway-offline');
      await seen(p, "The gateway isn't responding. Internet traffic is paused until it's back.");
      await p.goto(`${origin}/index.html?scenario=conflict`);
      await p.getByRole('alert').filter({ hasText: 'NordVPN is active' }).waitFor();
      expect(await p.getByText('WireGuard').count()).toBe(0);
      await p.goto(`${origin}/index.html?scenario=no-gateways`);
      await seen(p, 'No gateway yet. Open Tavilon in Host mode on your always-on computer to make one.');
      expect(await p.getByRole('button', { name: 'Connect', exact: true }).isDisabled()).toBe(true);
      await seen(p, '0 available');
      await p.goto(`${origin}/index.html?scenario=not-running`);
      await seen(p, "Tailscale's service isn't running on this computer. Start it with: sudo systemctl enable --now tailscaled");
      await p.goto(`${origin}/index.html?scenario=not-running&platform=windows`);
      await seen(p, "Tailscale isn't running on this computer. Open Tailscale and try again.");
      await p.close();
    } finally {
      await dark.close();
    }
  });
});

describe('flows against the mock', () => {
  it('on Linux: the operator step, the download page and the service-run unattended switch', async () => {
    const page = await openPage(light, origin, 'not-operator');
    await seen(page, "Tailscale will refuse Tavilon's changes from this account until it is made Tailscale's operator.");
    // Nobody has signed in yet: the sign-in, which Tailscale refused this account, follows.
    await page.getByRole('button', { name: 'Allow this account' }).click();
    await heading(page, 'Sign in');

    await page.goto(`${origin}/index.html?scenario=no-tailscale`);
    await seen(page, "Tavilon opens Tailscale's download page. Install Tailscale with the steps for your distribution, then come back here.");
    await page.getByRole('button', { name: 'Open download page' }).click();
    expect(await toasts(page).filter({ hasText: 'Couldn' }).count()).toBe(0);

    await page.goto(`${origin}/index.html?scenario=host-off`);
    await tab(page, 'Settings');
    await heading(page, 'Gateway');
    const unattended = page.getByRole('switch', { name: 'Run unattended' });
    expect(await unattended.isChecked()).toBe(true);
    expect(await unattended.isDisabled()).toBe(true);
    await seen(page, 'Tailscale runs as a system service on Linux');

    await tab(page, 'Devices');
    await seen(page, /It's stored in the system keyring, never in a file\./);
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('on Linux without the password prompt: the commands to type, selectable, and a Copy that says so', async () => {
    await light.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const noPrompt = scenarioSnapshot('disconnected', Date.now(), 'linux');
    noPrompt.desktop.passwordPrompt = false;
    const otherAccount = (page: Page) => page.getByRole('button', { name: 'Use a different Tailscale account' });
    // Where the command is shown, how it is reached, and the command.
    const places: [string, () => Promise<Page>, string][] = [
      ['the operator step', async () => {
        const page = await openPage(light, origin, 'no-password-prompt');
        await heading(page, 'Permission to change Tailscale');
        // Tailscale may yet be signed out behind it: no total.
        await seen(page, 'Step 1');
        expect(await page.getByRole('button', { name: 'Allow this account' }).count()).toBe(0);
        return page;
      }, 'sudo tailscale set --operator=alex'],
      ["another account's sign-in", async () => {
        const page = await openPage(light, origin, undefined, withBridge({ snapshot: noPrompt, getSnapshot: 'ok', refuse: {} }));
        await tab(page, 'Settings');
        await otherAccount(page).click();
        await page.getByRole('group', { name: 'To sign in with another account, run this in a terminal:' }).waitFor();
        // The core would refuse it: nothing is sent, and nothing goes by in a toast.
        expect((await bridgeCalls(page)).map(([command]) => command)).not.toContain('sign_in');
        expect(await toasts(page).count()).toBe(0);
        return page;
      }, 'sudo tailscale login --operator=alex'],
    ];
    for (const [where, open, text] of places) {
      const page = await open();
      const command = page.locator('.command-text');
      expect(await command.textContent(), where).toBe(text);
      expect(await command.evaluate((el) => getComputedStyle(el).userSelect), where).toBe('text');
      await page.getByRole('button', { name: 'Copy' }).click();
      await page.getByRole('button', { name: 'Copied' }).waitFor();
      await page.getByRole('status').filter({ hasText: /^Copied$/ }).waitFor();
      expect(await page.evaluate(() => navigator.clipboard.readText()), where).toBe(text);
      // The button says so only briefly.
      await page.getByRole('button', { name: 'Copy' }).waitFor();
      await page.close();
    }

    // The sign-in command stays until the user closes it, or signs in with another account; the
    // focus goes back to the row each time.
    const page = await openPage(light, origin, undefined, withBridge({ snapshot: noPrompt, getSnapshot: 'ok', refuse: {} }));
    await tab(page, 'Settings');
    const row = otherAccount(page);
    const focused = () => row.evaluate((el) => el === document.activeElement);
    await row.press('Enter');
    const shown = page.getByRole('group', { name: 'To sign in with another account, run this in a terminal:' });
    await shown.getByRole('button', { name: 'Close' }).press('Enter');
    await shown.waitFor({ state: 'detached' });
    expect(await focused()).toBe(true);
    await row.press('Enter');
    await shown.getByRole('button', { name: 'Copy' }).focus();
    await emit(page, 'snapshot', noPrompt);
    await frames(page);
    expect(await shown.count()).toBe(1);
    await emit(page, 'snapshot', { ...noPrompt, tailscale: { ...noPrompt.tailscale, loginName: 'sam@example.org' } });
    await shown.waitFor({ state: 'detached' });
    expect(await focused()).toBe(true);
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('without a tray, Settings and Diagnostics say how Tavilon is opened', async () => {
    const page = await openPage(light, origin, 'no-tray');
    // Without a tray, Settings says how a start at login is opened.
    await tab(page, 'Settings');
    await seen(page, 'Tavilon starts without a window when you sign in. Open it from the application menu.');
    expect(await page.getByText('Starts quietly in the menu bar or tray').count()).toBe(0);
    await tab(page, 'Diagnostics');
    await seen(page, 'This desktop shows no tray icons. On GNOME, the AppIndicator extension (package gnome-shell-extension-appindicator) adds them.');
    await page.goto(`${origin}/index.html?scenario=disconnected`);
    await tab(page, 'Settings');
    await seen(page, 'Starts quietly in the menu bar or tray');
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('onboarding to host mode, then sharing on and off', async () => {
    const page = await openPage(light, origin, 'onboarding');
    await heading(page, 'How will you use this computer?');
    expect(await page.locator('.mode-badge').count()).toBe(0);
    // The radio group follows its pattern: arrows move the choice.
    await page.getByRole('radio', { name: 'Connect to my gateway' }).focus();
    await page.keyboard.press('ArrowDown');
    await page.getByRole('radio', { name: 'Be the gateway', checked: true }).waitFor();
    await page.getByRole('button', { name: 'Continue' }).click();
    await heading(page, 'Not sharing');
    await seen(page, 'Host');
    await seen(page, 'Share this connection');
    await page.getByRole('button', { name: 'Start sharing' }).click();
    await heading(page, 'Waiting for approval');
    await seen(page, 'Ready to run unattended');
    await page.getByRole('button', { name: 'Stop sharing' }).click();
    await heading(page, 'Not sharing');
    await page.close();
  });

  it('connects, refuses an offline gateway in a toast, and renews that toast for the same refusal', async () => {
    const page = await openPage(light, origin, 'disconnected');
    await page.getByRole('button', { name: 'Connect to home-server' }).click();
    await seen(page, 'Connecting…');
    await heading(page, 'Connected');
    // The new state is read out once, politely, through the one region that stays.
    const said = page.getByRole('status').filter({ hasText: /^Connected$/ });
    await said.waitFor();
    expect(await said.getAttribute('aria-live')).toBe('polite');
    await seen(page, 'Exits in');
    await page.getByRole('button', { name: 'Disconnect' }).click();
    await heading(page, 'Not connected');

    // The picker: a listbox that the keyboard drives.
    await page.getByRole('button', { name: 'Gateway' }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose a gateway' });
    await dialog.waitFor();
    await page.screenshot({ path: `${SHOTS}picker-light.png` });
    const listbox = page.getByRole('listbox', { name: 'Gateways' });
    expect(await page.getByRole('option', { name: /home-server/ }).getAttribute('aria-selected')).toBe('true');
    await seen(page, /Offline · seen 1 d ago · Windows/);
    await listbox.focus();
    await page.keyboard.press('End');
    await page.keyboard.press('Enter');
    await dialog.waitFor({ state: 'hidden' });
    await page.getByRole('button', { name: 'Connect to office-pc' }).click();
    const sentence = "office-pc is offline. Check that it's turned on and connected to the internet.";
    await page.getByRole('alert').filter({ hasText: sentence }).waitFor();

    // The keyboard reaches the button while toasts are shown; the same refusal again renews its
    // toast instead of stacking copies.
    for (let i = 0; i < 3; i++) await page.getByRole('button', { name: 'Connect to office-pc' }).press('Enter');
    await frames(page);
    expect(await toasts(page).count()).toBe(1);
    await page.close();
  });

  it('runs diagnostics, a fix with its re-check, follows the log and exports it', async () => {
    const page = await openPage(light, origin, 'host-pending');
    await tab(page, 'Settings');
    await heading(page, 'Settings');
    await page.getByText('Open at login', { exact: true }).click();
    await tab(page, 'Diagnostics');
    await heading(page, 'Diagnostics');
    await seen(page, /^3 things to look at · checked just now$/);
    for (const g of ['Tailscale', 'Network', 'Gateway', 'Unattended']) await heading(page, g);
    await seen(page, "Tavilon won't open at login.");
    const row = page.locator('.row', { hasText: 'Starts with the computer' });
    await row.getByRole('button', { name: 'Turn on' }).click();
    await page.locator('.toast').filter({ hasText: 'Tavilon will open at login' }).waitFor();
    await seen(page, 'Tavilon will open when you log in.');
    await seen(page, /^2 things to look at · checked just now$/);
    await row.getByRole('button').waitFor({ state: 'detached' });
    const items = page.getByRole('list', { name: 'Activity' }).getByRole('listitem');
    expect(await items.first().locator('time').textContent()).toMatch(/^Today, /);
    expect(await items.nth(1).locator('time').textContent()).not.toMatch(/Today/);
    await page.screenshot({ path: `${SHOTS}diagnostics-full-light.png`, fullPage: true });
    await page.close();
  });

  it('diagnostics tells a new result once; the time since the run is not read out as it ticks', async () => {
    await ownClock(async (session) => {
      // The view's code comes late, as on a busy machine.
      const page = await openPage(session, origin, 'disconnected', undefined, { clock: true, lateViews: 1_500 });
      // Once the page is up, its time moves only as the test moves it, however slow the machine.
      await page.getByRole('tab', { name: 'Diagnostics' }).waitFor();
      await page.clock.pauseAt(Date.now() + 1_000);
      await tab(page, 'Diagnostics');
      // React shows the view it loaded on a timer of its own; the run starts once the view is
      // drawn, and only then may the time move on to its end.
      await page.clock.runFor(500);
      await seen(page, 'Checking your connection…');
      await page.clock.runFor(1_000);
      await seen(page, /^1 thing to look at · checked just now$/);
      const told = () => page.evaluate(() => {
        const live = '[aria-live]:not([aria-live="off"]), [role="alert"], [role="status"], [role="log"]';
        return [...document.querySelectorAll(live)].map((r) => r.textContent ?? '').filter((t) => t !== '');
      });
      expect(await told()).toEqual(['1 thing to look at']);
      await page.clock.runFor(61_000);
      await seen(page, /^1 thing to look at · checked 1 min ago$/);
      expect(await told()).toEqual(['1 thing to look at']);
      await page.getByRole('button', { name: 'Run again' }).click();
      // The click returns before React has drawn the run; the held clock keeps it running.
      await expect.poll(told).toEqual(['Checking your connection…']);
      await page.clock.runFor(1_000);
      await seen(page, /^1 thing to look at · checked just now$/);
      expect(await told()).toEqual(['1 thing to look at']);
      await page.close();
    });
  });

  it('names the export by the UTC date just after local midnight east of UTC', async () => {
    const east = await launch({ timezoneId: 'Pacific/Kiritimati' });
    try {
      const page = await openPage(east, origin, 'disconnected');
      await page.clock.setFixedTime(new Date('2026-03-10T10:30:00Z'));
      expect(await page.evaluate(() => new Date().getDate())).toBe(11);
      await tab(page, 'Settings');
      await page.getByRole('button', { name: 'Export log' }).click();
      await page.locator('.toast').filter({ hasText: 'Log exported' })
        .filter({ hasText: 'Tavilon-log-2026-03-10.txt' }).waitFor();
      await page.close();
    } finally {
      await east.close();
    }
  });

  it('devices: the token form, device actions and their confirmations', async () => {
    const page = await openPage(light, origin, 'disconnected');
    await tab(page, 'Devices');
    await heading(page, 'Devices');
    await seen(page, 'Tailnet example.com');
    const input = page.getByLabel('Tailscale API access token');
    const save = page.getByRole('button', { name: 'Save token' });
    expect(await input.getAttribute('placeholder')).toBe('tskey-api-…');
    expect(await save.isDisabled()).toBe(true);
    await input.fill('   ');
    expect(await save.isDisabled()).toBe(true);
    await page.screenshot({ path: `${SHOTS}devices-full-light.png`, fullPage: true });
    await input.fill('abc-def');
    await save.click();
    await page.getByRole('alert').filter({
      hasText: 'That doesn\'t look like a Tailscale API access token. It starts with "tskey-api-".',
    }).waitFor();
    expect(await input.getAttribute('aria-invalid')).toBe('true');
    // One rule for this computer's icon in both lists: a computer, though peers on Linux are servers.
    const iconOf = (row: ReturnType<Page['locator']>) => row.locator('.row-icon svg').getAttribute('class');
    const plainSelf = await iconOf(page.locator('.group[aria-label="This device"] .row'));
    expect(plainSelf).toContain('lucide-monitor');
    await input.fill('tskey-api-sample');
    await save.click();

    await seen(page, 'All devices');
    expect(await iconOf(page.locator('.admin-row', { hasText: 'travel-laptop' }))).toBe(plainSelf);
    expect(await iconOf(page.locator('.admin-row', { hasText: 'home-server' }))).toContain('lucide-server');
    const office = page.locator('.admin-row', { hasText: 'office-pc' });
    await office.getByText('Gateway · needs approval').waitFor();
    await office.getByRole('button', { name: 'Approve' }).click();
    await page.locator('.toast').filter({ hasText: 'office-pc approved as a gateway' }).waitFor();
    await office.getByText('Gateway', { exact: true }).waitFor();
    await page.screenshot({ path: `${SHOTS}devices-admin-light.png`, fullPage: true });

    // This computer cannot be removed or revoked.
    await page.getByRole('button', { name: 'Actions for travel-laptop' }).click();
    const removeSelf = page.getByRole('menuitem', { name: 'Remove from tailnet…' });
    await removeSelf.waitFor();
    expect(await removeSelf.getAttribute('aria-disabled')).toBe('true');
    await page.keyboard.press('Escape');
    await removeSelf.waitFor({ state: 'detached' });

    const openRemove = async () => {
      await page.getByRole('button', { name: 'Actions for pixel-8' }).click();
      await page.getByRole('menuitem', { name: 'Remove from tailnet…' }).click();
      return page.getByRole('alertdialog', { name: 'Remove pixel-8?' });
    };
    let confirm = await openRemove();
    await confirm.getByRole('button', { name: 'Cancel' }).click();
    await confirm.waitFor({ state: 'hidden' });
    await seen(page, 'pixel-8');
    confirm = await openRemove();
    await page.screenshot({ path: `${SHOTS}confirm-light.png` });
    const removeBtn = confirm.getByRole('button', { name: 'Remove device' });
    expect(await removeBtn.getAttribute('data-agent-confirm')).toBe('Removes the device from the tailnet');
    await removeBtn.click();
    await page.locator('.toast').filter({ hasText: 'pixel-8 removed' }).waitFor();
    await page.locator('.admin-row', { hasText: 'pixel-8' }).waitFor({ state: 'detached' });

    await page.getByRole('button', { name: 'Actions for ipad' }).click();
    await page.getByRole('menuitem', { name: 'Revoke access…' }).click();
    await page.getByRole('alertdialog', { name: 'Revoke access for ipad?' })
      .getByRole('button', { name: 'Revoke now' }).click();
    await page.locator('.admin-row', { hasText: 'ipad' }).getByText('Access revoked').waitFor();
    await page.close();
  });

  it('settings: the mode switch, conditional groups, clearing the log and signing out', async () => {
    const page = await openPage(light, origin, 'disconnected');
    await tab(page, 'Settings');
    await heading(page, 'Connection');
    await page.screenshot({ path: `${SHOTS}settings-full-light.png`, fullPage: true });
    // The select marks its current value with a check, not by colour alone.
    await page.locator('.select-trigger').click();
    const option = (name: string) => page.getByRole('option', { name });
    await option('Wait for it').waitFor();
    expect(await option('Wait for it').locator('.menu-check svg').isVisible()).toBe(true);
    expect(await option('Use local internet').locator('.menu-check svg').isVisible()).toBe(false);
    await option('Use local internet').click();
    await seen(page, "Uses this network until it's back");
    await page.locator('.select-trigger').click();
    await option('Use local internet').locator('.menu-check svg').waitFor();
    expect(await option('Wait for it').locator('.menu-check svg').isVisible()).toBe(false);
    await page.keyboard.press('Escape');
    await page.locator('.segment-item', { hasText: 'Host' }).click();
    await heading(page, 'Gateway');
    expect(await page.getByRole('heading', { name: 'Connection' }).count()).toBe(0);
    await page.getByRole('button', { name: 'Clear log' }).click();
    await page.locator('.toast').filter({ hasText: 'Log cleared' }).waitFor();
    await page.getByRole('button', { name: 'Sign out of Tailscale' }).click();
    const dialog = page.getByRole('alertdialog', { name: 'Leave your tailnet?' });
    await dialog.getByText('Devices using it as their gateway lose their connection.', { exact: false }).waitFor();
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await page.close();
  });

  it('the Mode control: arrows move the focus, Enter or Space chooses', async () => {
    const page = await openPage(light, origin, 'disconnected');
    await tab(page, 'Settings');
    await heading(page, 'Connection');
    const mode = page.getByRole('group', { name: 'Mode' });
    const client = mode.getByRole('button', { name: 'Client' });
    const host = mode.getByRole('button', { name: 'Host' });
    expect(await client.getAttribute('aria-pressed')).toBe('true');
    await client.focus();
    await page.keyboard.press('ArrowRight');
    expect(await host.evaluate((el) => el === document.activeElement)).toBe(true);
    await frames(page);
    expect(await host.getAttribute('aria-pressed')).toBe('false');
    expect(await page.locator('.mode-badge').textContent()).toBe('Client');
    await page.keyboard.press('Enter');
    await heading(page, 'Gateway');
    expect(await host.getAttribute('aria-pressed')).toBe('true');
    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press(' ');
    await heading(page, 'Connection');
    await page.close();
  });

  it('the keyboard reaches every scrolling page by Tab, by its name, and scrolls it', async () => {
    // scenario, how to get there, the scroller's name
    const views: [string, (p: Page) => Promise<unknown>, string][] = [
      ['disconnected', async () => {}, 'Home'],
      ['host-online', async () => {}, 'Home'],
      ['disconnected', (p) => tab(p, 'Diagnostics'), 'Diagnostics'],
      ['disconnected', (p) => tab(p, 'Devices'), 'Devices'],
      ['host-online', (p) => tab(p, 'Settings'), 'Settings'],
      ['onboarding', async () => {}, 'Setup'],
      ['no-tailscale', (p) => p.getByRole('button', { name: 'Having trouble? Run diagnostics' }).click(), 'Diagnostics'],
    ];
    for (const [scenario, go, name] of views) {
      const where = `${scenario} ${name}`;
      const page = await openPage(light, origin, scenario);
      await page.setViewportSize({ width: 400, height: 600 });
      await page.locator('.hero-title, .onboard .page-title').first().waitFor();
      await go(page);
      const scroller = page.getByRole('region', { name, exact: true });
      await scroller.waitFor();
      expect(await scroller.getAttribute('class'), where).toBe('page');
      // A tab stop of its own: WebKitGTK makes none of a scroller.
      expect(await scroller.getAttribute('tabindex'), where).toBe('0');
      await page.locator('body').focus();
      let reached = false;
      for (let i = 0; i < 12 && !reached; i++) {
        await page.keyboard.press('Tab');
        reached = await scroller.evaluate((el) => el === document.activeElement);
      }
      expect(reached, where).toBe(true);
      if (await scroller.evaluate((el) => el.scrollHeight > el.clientHeight + 40)) {
        await page.keyboard.press('PageDown');
        await page.waitForFunction((el) => (el as HTMLElement).scrollTop > 0, await scroller.elementHandle());
      }
      await page.close();
    }
  });

  it('tabs follow their keyboard pattern', async () => {
    const page = await openPage(light, origin, 'connected');
    await heading(page, 'Connected');
    const home = page.getByRole('tab', { name: 'Home' });
    await home.click();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Enter');
    await page.getByRole('tab', { name: 'Diagnostics', selected: true }).waitFor();
    await heading(page, 'Diagnostics');
    expect(await page.getByRole('tab', { name: 'Home' }).getAttribute('aria-selected')).toBe('false');
    await page.close();
  });
});

// Whether the element can be hit at its centre and near each edge, i.e. nothing covers it.
const hittable = (loc: Locator) => loc.evaluate((el) => {
  const r = el.getBoundingClientRect();
  const [cx, cy] = [r.left + r.width / 2, r.top + r.height / 2];
  const points = [[cx, cy], [r.left + 20, cy], [r.right - 20, cy], [cx, r.top + 3], [cx, r.bottom - 3]];
  return points.every(([x, y]) => {
    const hit = document.elementFromPoint(x, y);
    return hit != null && el.contains(hit);
  });
});
const uncovered = (page: Page, sel: string) => hittable(page.locator(sel).first());

describe('the shell bridge', () => {
  const client = scenarioSnapshot('disconnected', Date.now(), 'linux');
  const host = scenarioSnapshot('host-online', Date.now(), 'linux');

  it('a forced exit node opens no picker; empty texts count as missing; a log time out of range shows as it came', async () => {
    const none = scenarioSnapshot('no-gateways', Date.now(), 'linux');
    const forced = { ...none, policies: { ...none.policies, exitNodeForced: 'nGw1', managedBy: '' } };
    const events = [
      { id: 2, ts: 1e20, level: 'info', message: 'From beyond the calendar.' },
      { id: 1, ts: Date.now(), level: 'info', message: 'Tavilon started.' },
    ];
    const report = { ranAt: Date.now(), platform: 'linux', appVersion: '0.1.0', checks: [], publicIp: null };
    const page = await openPage(light, origin, undefined, withBridge({
      snapshot: forced, getSnapshot: 'ok', refuse: {}, replies: { get_events: events, run_diagnostics: report },
    }));
    await seen(page, "Your organization sets which exit node this device uses, so Tavilon can't change it.");
    // Nothing offers the choice the policy took away.
    expect(await page.getByRole('button', { name: 'Choose a gateway' }).count()).toBe(0);
    await frames(page);
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect(await page.getByRole('button', { name: /^Gateway/ }).count()).toBe(0);

    await emit(page, 'snapshot', { ...client, client: { ...client.client, state: 'needsAttention', message: '' } });
    await heading(page, 'Needs attention');
    await seen(page, 'Open Diagnostics for details.');

    await tab(page, 'Diagnostics');
    await seen(page, 'Tavilon started.');
    await seen(page, '100000000000000000000');
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('a forced exit node says what the policy says, and closes the picker for good', async () => {
    const rest = " sets which exit node this device uses, so Tavilon can't change it.";
    const unchosen = {
      ...client, client: { ...client.client, gateway: null },
      settings: { ...client.settings, gatewayId: null, gatewayName: null },
    };
    const forcedBy = (managedBy: string | null) =>
      ({ ...unchosen, policies: { ...unchosen.policies, exitNodeForced: 'nGw1', managedBy } });
    const page = await openPage(light, origin, undefined, withBridge({ snapshot: unchosen, getSnapshot: 'ok', refuse: {} }));
    await seen(page, 'Choose a gateway to get started.');

    // The user opens the picker; a policy then takes the choice away, and later gives it back.
    await page.getByRole('button', { name: /^Gateway/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Choose a gateway' });
    await dialog.waitFor();
    await emit(page, 'snapshot', forcedBy(null));
    await dialog.waitFor({ state: 'hidden' });
    await emit(page, 'snapshot', unchosen);
    await seen(page, 'Choose a gateway to get started.');
    await frames(page);
    expect(await page.getByRole('dialog').count()).toBe(0);

    // Each manager's name as the hero and the notice say it; blanks name nobody.
    const gatewayRow = page.locator('.group[aria-label="Gateway"] .row').first();
    for (const [managedBy, who] of [[null, 'Your organization'], ['   ', 'Your organization'], [' Acme IT ', 'Acme IT']]) {
      await emit(page, 'snapshot', forcedBy(managedBy));
      await page.locator('.hero-sentence').filter({ hasText: new RegExp(`^${who}${rest}$`) }).waitFor();
      await page.locator('.notice-body').filter({ hasText: new RegExp(`^${who}${rest}$`) }).waitFor();
      expect(await page.getByText('Choose a gateway to get started.').count(), String(managedBy)).toBe(0);
      expect(await gatewayRow.innerText()).toBe('Gateway\nManaged by your organization');
      expect(await gatewayRow.locator('.row-chev').count()).toBe(0);
      expect(await page.getByRole('button', { name: 'Choose a gateway' }).count()).toBe(0);
    }
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('the action bar hides no card and toasts hide no action, at the smallest window', async () => {
    const sentence = 'home-server is offline.';
    const page = await openPage(light, origin, undefined,
      withBridge({ snapshot: client, getSnapshot: 'ok', refuse: { connect: sentence } }));
    await page.setViewportSize({ width: 400, height: 600 });
    await page.emulateMedia({ reducedMotion: 'reduce' });
    await heading(page, 'Not connected');
    const bar = await page.locator('.action-bar').evaluate((el) => getComputedStyle(el));
    expect([bar.backgroundColor, bar.backgroundImage]).toEqual(['rgba(0, 0, 0, 0)', 'none']);
    for (const row of ['.row.pressable', '.switch-row', '.group:last-of-type .row']) {
      await page.locator(row).first().scrollIntoViewIfNeeded();
      await frames(page);
      expect(await uncovered(page, row), row).toBe(true);
    }
    await page.getByRole('button', { name: 'Connect to home-server' }).click();
    await page.getByRole('alert').filter({ hasText: sentence }).waitFor();
    await page.locator('.toast[data-state="open"]').waitFor();
    await frames(page);
    expect(await uncovered(page, '.action-bar .btn')).toBe(true);
    await page.close();
  });

  // Every control a user may reach on the page: none may lie under a toast.
  const controls = 'main button:not(:disabled), main .switch-control, main .select-trigger';
  const covered = async (page: Page) => {
    const found: string[] = [];
    const all = page.locator(controls);
    for (let i = 0; i < await all.count(); i++) {
      const c = all.nth(i);
      if (!(await c.isVisible())) continue;
      await c.scrollIntoViewIfNeeded();
      await frames(page);
      if (!(await hittable(c))) found.push((await c.innerText()) || (await c.getAttribute('class')) || '?');
    }
    return found;
  };

  it('the setup steps are numbered as this computer goes through them', async () => {
    const setup = scenarioSnapshot('needs-login', Date.now(), 'linux');
    const refused = { ...setup.tailscale, canChange: false };
    const at = (tailscale: Partial<Snapshot['tailscale']>, mode: Snapshot['mode'] = null) =>
      ({ ...setup, mode, tailscale: { ...setup.tailscale, ...tailscale } });
    const running = { backendState: 'Running', loginName: 'alex@example.com' };
    // Tailscale's service stopped: the core says nothing of the backend or the operator yet.
    const stopped = { ...setup.tailscale, running: false, backendState: '', canChange: true };
    const page = await openPage(light, origin, undefined, withBridge({
      snapshot: at(stopped), getSnapshot: 'ok', refuse: { allow_operator: "Tavilon didn't get permission, so nothing changed." },
    }));
    const step = (label: string, title: string) => page.locator('.onboard')
      .filter({ has: page.locator('.step-label', { hasText: new RegExp(`^${label}$`) }) })
      .filter({ has: page.getByRole('heading', { name: title, exact: true }) }).waitFor();
    // No count is said before it is known, and none changes once said. Tailscale refuses this
    // account the sign-in too, so the operator step comes first.
    await step('Step 1', 'Start Tailscale');
    await emit(page, 'snapshot', at(refused));
    await step('Step 2', 'Permission to change Tailscale');
    // A cancelled password prompt is said in the program's words, as any refusal is.
    await page.getByRole('button', { name: 'Allow this account' }).click();
    await toasts(page).filter({ hasText: "Tavilon didn't get permission, so nothing changed." }).waitFor();
    await emit(page, 'snapshot', at({}));
    await step('Step 3', 'Sign in');
    await emit(page, 'snapshot', at(running));
    await step('Step 4 of 4', 'How will you use this computer?');
    // The count holds across a visit to the setup's Diagnostics.
    await page.getByRole('button', { name: 'Having trouble? Run diagnostics' }).click();
    await page.getByRole('button', { name: '← Back to setup' }).click();
    await step('Step 4 of 4', 'How will you use this computer?');

    // Set up; later signed out: a new setup, counted from its own first step.
    await emit(page, 'snapshot', at(running, 'client'));
    await heading(page, 'Not connected');
    await emit(page, 'snapshot', at({}, 'client'));
    await step('Step 1', 'Sign in');
    await emit(page, 'snapshot', at(running));
    await step('Step 2 of 2', 'How will you use this computer?');
    await page.close();
  });

  it('"Allow this account" is busy from the press until the snapshot shows the operator, or the prompt fails', async () => {
    const signedOut = scenarioSnapshot('needs-login', Date.now(), 'linux');
    const refused = { ...signedOut, tailscale: { ...signedOut.tailscale, canChange: false } };
    const no = "Tavilon didn't get permission, so nothing changed.";
    const prompts = async (page: Page) => (await bridgeCalls(page)).filter(([c]) => c === 'allow_operator').length;
    const allow = (page: Page) => page.getByRole('button', { name: 'Allow this account' });

    // The page's clock is held, so the bounded wait for the operator never ends on a busy machine.
    await ownClock(async (session) => {
      const page = await openPage(session, origin, undefined,
        withBridge({ snapshot: refused, getSnapshot: 'ok', refuse: {}, hold: ['allow_operator'] }), { clock: true });
      await allow(page).waitFor();
      await page.clock.pauseAt(Date.now() + 1_000);
      await allow(page).click();
      await heldCall(page, 'allow_operator');
      expect(await allow(page).getAttribute('aria-busy')).toBe('true');
      // The password was accepted; the snapshot that shows the operator comes seconds later.
      await answer(page, 'allow_operator');
      await settled(page);
      expect(await allow(page).getAttribute('aria-busy')).toBe('true');
      await allow(page).click({ force: true });
      await settled(page);
      expect(await prompts(page)).toBe(1);
      await emit(page, 'snapshot', signedOut);
      await heading(page, 'Sign in');
      // Taken away again from outside: the step is back, ready to be pressed.
      await emit(page, 'snapshot', refused);
      await heading(page, 'Permission to change Tailscale');
      expect(await allow(page).getAttribute('aria-busy')).toBeNull();
      await page.close();
    });

    // A dismissed prompt: said, and the button can be pressed again at once.
    const dismissed = await openPage(light, origin, undefined,
      withBridge({ snapshot: refused, getSnapshot: 'ok', refuse: { allow_operator: no } }));
    await allow(dismissed).click();
    await toasts(dismissed).filter({ hasText: no }).waitFor();
    expect(await allow(dismissed).getAttribute('aria-busy')).toBeNull();
    await allow(dismissed).click();
    await dismissed.waitForFunction(() => (window as unknown as { __fake: { calls: [string, unknown][] } })
      .__fake.calls.filter(([c]) => c === 'allow_operator').length === 2);
    expect(pageErrors(dismissed)).toEqual([]);
    await dismissed.close();
  });

  it('"Allow this account" is busy no longer than the step, nor for good once the prompt succeeded', async () => {
    const signedOut = scenarioSnapshot('needs-login', Date.now(), 'linux');
    const refused = { ...signedOut, tailscale: { ...signedOut.tailscale, canChange: false } };
    const allow = (page: Page) => page.getByRole('button', { name: 'Allow this account' });
    const busy = async (page: Page) => (await allow(page).getAttribute('aria-busy')) === 'true';

    // Tailscale stops while the prompt's success waits for the operator to show; the step is
    // back later, ready to be pressed, whatever was last known of the operator.
    const page = await openPage(light, origin, undefined,
      withBridge({ snapshot: refused, getSnapshot: 'ok', refuse: {} }));
    await allow(page).click();
    await settled(page);
    expect(await busy(page)).toBe(true);
    await emit(page, 'snapshot', { ...refused, tailscale: { ...refused.tailscale, running: false, backendState: '' } });
    await heading(page, 'Start Tailscale');
    await emit(page, 'snapshot', refused);
    await heading(page, 'Permission to change Tailscale');
    expect(await busy(page)).toBe(false);
    expect(pageErrors(page)).toEqual([]);
    await page.close();

    // The prompt succeeded and no snapshot shows the operator: the wait ends, and the page says so.
    await ownClock(async (session) => {
      const waiting = await openPage(session, origin, undefined,
        withBridge({ snapshot: refused, getSnapshot: 'ok', refuse: {} }), { clock: true });
      // Held, the time moves only as the test moves it, however slow the machine.
      await allow(waiting).waitFor();
      await waiting.clock.pauseAt(Date.now() + 1_000);
      await allow(waiting).click();
      await settled(waiting);
      await waiting.clock.runFor(OPERATOR_WAIT_MS - 1_000);
      expect(await busy(waiting)).toBe(true);
      expect(await toasts(waiting).count()).toBe(0);
      await waiting.clock.runFor(1_000);
      await toasts(waiting).filter({ hasText: OPERATOR_NOT_SHOWN }).waitFor();
      expect(await busy(waiting)).toBe(false);
      await allow(waiting).click();
      await waiting.waitForFunction(() => (window as unknown as { __fake: { calls: [string, unknown][] } })
        .__fake.calls.filter(([c]) => c === 'allow_operator').length === 2);
      expect(pageErrors(waiting)).toEqual([]);
      await waiting.close();
    });
  });

  it('a sign-in that fails after its address is said in a toast, and the wait for it ends', async () => {
    const signedOut = scenarioSnapshot('needs-login', Date.now(), 'linux');
    const failed = (message: string, at: number): Snapshot => ({ ...signedOut, signInFailure: { message, at } });
    const cancelled = 'backend error: sign-in cancelled';
    const killed = "Tailscale's sign-in was ended by signal 9 (SIGKILL).";
    const waitingButton = (page: Page) => page.getByRole('button', { name: 'Waiting for sign-in…' });
    const signIn = (page: Page) => page.getByRole('button', { name: 'Sign in with Tailscale' });

    // A failure told before the page loaded is old news.
    const page = await openPage(light, origin, undefined, withBridge({
      snapshot: failed(cancelled, 1), getSnapshot: 'ok', refuse: {},
      replies: { sign_in: 'https://login.tailscale.com/a/1' },
    }));
    await signIn(page).click();
    await waitingButton(page).waitFor();
    // The same one again, as every snapshot carries it: still waiting, nothing said.
    await emit(page, 'snapshot', failed(cancelled, 1));
    await frames(page);
    expect(await waitingButton(page).count()).toBe(1);
    expect(await toasts(page).count()).toBe(0);

    // This sign-in's own failure, after its command answered.
    await emit(page, 'snapshot', failed(cancelled, 2));
    await toasts(page).filter({ hasText: cancelled }).waitFor();
    await signIn(page).waitFor();
    await seen(page, 'Sign in with the same account on every computer you want to link. Your browser opens the Tailscale sign-in page.');

    // The next one fails with the same words: said again.
    await signIn(page).click();
    await waitingButton(page).waitFor();
    await toasts(page).first().locator('[aria-label="Dismiss"]').click();
    await toasts(page).waitFor({ state: 'detached' });
    await emit(page, 'snapshot', failed(cancelled, 3));
    await toasts(page).filter({ hasText: cancelled }).waitFor();
    await signIn(page).waitFor();

    // Wherever the page is: another account's sign-in from Settings.
    await emit(page, 'snapshot', { ...scenarioSnapshot('connected', Date.now(), 'linux'), signInFailure: { message: cancelled, at: 3 } });
    await tab(page, 'Settings');
    await emit(page, 'snapshot', { ...scenarioSnapshot('connected', Date.now(), 'linux'), signInFailure: { message: killed, at: 4 } });
    await toasts(page).filter({ hasText: killed }).waitFor();
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('a sign-in under way is waited for wherever it was started; one the browser did not take offers its address', async () => {
    const signedOut = scenarioSnapshot('needs-login', Date.now(), 'linux');
    const signingIn = (openByHand: string | null): Snapshot => ({ ...signedOut, signingIn: { openByHand } });
    const address = 'https://login.tailscale.com/a/by-hand';
    const waitingButton = (page: Page) => page.getByRole('button', { name: 'Waiting for sign-in…' });
    const signIn = (page: Page) => page.getByRole('button', { name: 'Sign in with Tailscale' });
    const page = await openPage(light, origin, undefined, withBridge({
      snapshot: scenarioSnapshot('connected', Date.now(), 'linux'), getSnapshot: 'ok', refuse: {},
      replies: { sign_in: address },
    }));
    await tab(page, 'Settings');
    await page.getByText('Use a different Tailscale account', { exact: true }).click();
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: [string, unknown][] } })
      .__fake.calls.some(([c]) => c === 'sign_in'));

    // Tailscale now waits for the other account: the sign-in step shows the wait, not a new start.
    await emit(page, 'snapshot', signingIn(null));
    await waitingButton(page).waitFor();
    await seen(page, 'Finish signing in in your browser. Tavilon continues automatically.');
    expect(await signIn(page).count()).toBe(0);
    expect(await page.getByText(address).count()).toBe(0);

    // The browser could not be opened: the address, to copy and open by hand.
    await emit(page, 'snapshot', signingIn(address));
    await seen(page, "Tavilon couldn't open your browser. Open this address in it to sign in:");
    expect(await page.locator('.command-text').textContent()).toBe(address);
    await page.getByRole('button', { name: 'Copy' }).waitFor();
    expect(await waitingButton(page).count()).toBe(1);

    // Ended without a sign-in: nothing to wait for.
    await emit(page, 'snapshot', signedOut);
    await signIn(page).waitFor();
    expect(await page.getByText(address).count()).toBe(0);
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it("Tailscale's status too large or too late to read is said as such, not as Tailscale stopped", async () => {
    const stopped = scenarioSnapshot('not-running', Date.now(), 'linux');
    const rows = [
      { sentence: "Couldn't read Tailscale's answer: Tailscale's status lists more than 20,000 devices or users, more than a tailnet holds", midSession: false },
      { sentence: 'Tailscale did not answer within 10s (tailscale status --json)', midSession: true },
    ];
    for (const { sentence, midSession } of rows) {
      // As the pass that could not read it publishes it.
      const unread = {
        ...(midSession ? client : stopped),
        tailscale: { ...stopped.tailscale, unreadable: true, error: sentence },
        client: { ...(midSession ? client : stopped).client, state: 'needsAttention' as const, message: sentence },
      };
      const page = await openPage(light, origin, undefined, withBridge({
        snapshot: midSession ? client : unread, getSnapshot: 'ok', refuse: {},
      }));
      if (midSession) {
        await heading(page, 'Not connected');
        await emit(page, 'snapshot', unread);
      }
      // In the middle of a session the view stays, and says it; from the start, a step says it.
      await heading(page, midSession ? 'Needs attention' : 'Tailscale is running');
      await seen(page, sentence);
      expect(await page.getByText(/not running/).count(), sentence).toBe(0);
      expect(await page.getByRole('button', { name: 'Start Tailscale' }).count(), sentence).toBe(0);
      expect(await page.getByRole('heading', { name: 'Start Tailscale' }).count(), sentence).toBe(0);
      if (midSession) {
        // Read again, the session is back as it was.
        await emit(page, 'snapshot', client);
        await heading(page, 'Not connected');
      }
      expect(pageErrors(page)).toEqual([]);
      await page.close();
    }
  });

  it('a status too late to read leaves the open view as it was, with the token typed in it', async () => {
    const sentence = 'Tailscale did not answer within 10s (tailscale status --json)';
    // As the core publishes them: one late answer marks the last state as not current, the next
    // says it could not be read.
    const late = { ...client, tailscale: { ...client.tailscale, stale: true } };
    const stopped = scenarioSnapshot('not-running', Date.now(), 'linux');
    const unread = {
      ...client,
      tailscale: { ...stopped.tailscale, unreadable: true, error: sentence },
      client: { ...client.client, state: 'needsAttention' as const, message: sentence },
    };
    const page = await openPage(light, origin, undefined, withBridge({ snapshot: client, getSnapshot: 'ok', refuse: {} }));
    await tab(page, 'Devices');
    await heading(page, 'Devices');
    const input = page.getByLabel('Tailscale API access token');
    await input.fill('tskey-api-typed');
    for (const s of [late, unread, unread, client]) {
      await emit(page, 'snapshot', s);
      await settled(page);
      await frames(page);
      expect(await page.getByRole('heading', { name: 'Tailscale is running' }).count()).toBe(0);
      expect(await page.getByRole('tab', { name: 'Devices', selected: true }).count()).toBe(1);
      expect(await input.count()).toBe(1);
      expect(await input.inputValue()).toBe('tskey-api-typed');
    }
    expect(pageErrors(page)).toEqual([]);
    await page.close();
  });

  it('toasts lie over no control at the smallest window, two at most, in both modes', async () => {
    const no = ['The first refusal.', 'The second refusal, long enough to take two lines in the smallest window there is.', 'The third refusal.'];
    const modes: [Snapshot, string, string][] = [
      [client, 'connect', 'Connect to home-server'],
      [host, 'stop_hosting', 'Stop sharing'],
    ];
    for (const [snapshot, command, action] of modes) {
      const page = await openPage(light, origin, undefined,
        withBridge({ snapshot, getSnapshot: 'ok', refuse: { [command]: no } }));
      await page.setViewportSize({ width: 400, height: 600 });
      await page.emulateMedia({ reducedMotion: 'reduce' });
      const press = page.getByRole('button', { name: action });
      await press.click();
      await toasts(page).filter({ hasText: no[0] }).waitFor();
      expect(await covered(page), `${command}, one toast`).toEqual([]);

      await press.click();
      await toasts(page).filter({ hasText: no[1] }).waitFor();
      await press.click();
      await toasts(page).filter({ hasText: no[2] }).waitFor();
      // The oldest gave way.
      await toasts(page).filter({ hasText: no[0] }).waitFor({ state: 'detached' });
      expect(await toasts(page).count()).toBe(2);
      expect(await covered(page), `${command}, two toasts`).toEqual([]);
      // The status heading is in view above them.
      await page.locator('.hero-title').scrollIntoViewIfNeeded();
      expect(await uncovered(page, '.hero-title')).toBe(true);
      expect(pageErrors(page)).toEqual([]);
      await page.close();
    }
  });

  it('each toast is told once: errors at once, the others politely, no live region inside another', async () => {
    const sentence = 'home-server is offline.';
    const page = await openPage(light, origin, undefined,
      withBridge({ snapshot: client, getSnapshot: 'ok', refuse: { connect: sentence } }));
    await page.getByRole('button', { name: 'Connect to home-server' }).click();
    await toasts(page).filter({ hasText: sentence }).waitFor();
    await tab(page, 'Settings');
    await page.getByRole('button', { name: 'Clear log' }).click();
    await toasts(page).filter({ hasText: 'Log cleared' }).waitFor();
    const told = await page.evaluate(() => {
      const live = '[aria-live]:not([aria-live="off"]), [role="alert"], [role="status"], [role="log"]';
      const regions = [...document.querySelectorAll(live)];
      const nested = regions.filter((r) => r.parentElement?.closest(live)).map((r) => r.outerHTML.slice(0, 80));
      const politeness = (r: Element) => r.getAttribute('aria-live') ?? (r.getAttribute('role') === 'alert' ? 'assertive' : 'polite');
      const by = (text: string) => regions.filter((r) => r.textContent?.includes(text)).map(politeness);
      return { nested, error: by('home-server is offline.'), success: by('Log cleared') };
    });
    expect(told).toEqual({ nested: [], error: ['assertive'], success: ['polite'] });
    await page.close();
  });

  it('what changes while a dialog is open is told in live regions the dialog leaves heard', async () => {
    const page = await openPage(light, origin, undefined, withBridge({ snapshot: client, getSnapshot: 'ok', refuse: {} }));
    await heading(page, 'Not connected');
    await page.getByRole('button', { name: /^Gateway/ }).click();
    await page.getByRole('dialog', { name: 'Choose a gateway' }).waitFor();
    // The dialog has hidden the page beside it from screen readers.
    await page.locator('#root[aria-hidden="true"]').waitFor({ state: 'attached' });
    await emit(page, 'snapshot', { ...client, client: { ...client.client, state: 'connected' } });
    // (Hidden from the accessibility tree, the title is found by its class.)
    await page.locator('.hero-title', { hasText: /^Connected$/ }).waitFor();
    const regions = await page.evaluate(() => {
      const live = '[aria-live]:not([aria-live="off"]), [role="alert"], [role="status"], [role="log"]';
      return [...document.querySelectorAll(live)].map((r) => ({
        text: r.textContent ?? '', hidden: r.closest('[aria-hidden="true"]') != null,
      }));
    });
    expect(regions.filter((r) => r.text === 'Connected')).toEqual([{ text: 'Connected', hidden: false }]);
    // The toasts' regions too: none is where the dialog hides it.
    expect(regions.filter((r) => r.hidden)).toEqual([]);
    await page.close();
  });

  it('a toast neither comes nor goes over the action bar', async () => {
    await ownClock(async (session) => {
      const sentence = 'home-server is offline.';
      const page = await openPage(session, origin, undefined,
        withBridge({ snapshot: client, getSnapshot: 'ok', refuse: { connect: sentence } }), { clock: true });
      await page.setViewportSize({ width: 400, height: 600 });
      const press = page.locator('.action-bar .btn').first();
      await press.waitFor();
      // Time stands still: the toast stays where its entrance starts, and where its exit ends.
      await page.clock.pauseAt(Date.now() + 1_000);
      await press.dispatchEvent('click');
      const toast = page.locator('.toast').filter({ hasText: sentence });
      await toast.waitFor({ state: 'attached' });
      expect(await toast.getAttribute('data-mounted')).toBeNull();
      expect(await hittable(press)).toBe(true);
      await page.clock.runFor(100);
      await toast.locator('[aria-label="Dismiss"]').dispatchEvent('click');
      await page.clock.runFor(100);
      await page.locator('.toast[data-state="closed"]').waitFor({ state: 'attached' });
      expect(await toast.evaluate((el) => el.getBoundingClientRect().bottom))
        .toBeLessThanOrEqual(await press.evaluate((el) => el.getBoundingClientRect().top));
      await page.close();
    });
  });

  it('the same message renews its toast: its time starts again, and no copy stacks', async () => {
    await ownClock(async (session) => {
      const sentence = 'home-server is offline.';
      const page = await openPage(session, origin, undefined,
        withBridge({ snapshot: client, getSnapshot: 'ok', refuse: { connect: sentence } }), { clock: true });
      const press = page.getByRole('button', { name: 'Connect to home-server' });
      // Once the page is up, its time moves only as the test moves it, however slow the machine.
      await press.waitFor();
      await page.clock.pauseAt(Date.now() + 1_000);
      await press.click();
      const toast = toasts(page).filter({ hasText: sentence });
      await toast.waitFor();
      await page.clock.runFor(4_000);
      await press.click();
      await page.clock.runFor(100);
      expect(await toasts(page).count()).toBe(1);
      // Past the first toast's five seconds, within the renewed ones.
      await page.clock.runFor(3_900);
      expect(await toast.count()).toBe(1);
      await page.clock.runFor(2_000);
      await toast.waitFor({ state: 'detached' });
      await page.close();
    });
  });

  it('the resting orb draws its track only', async () => {
    for (const [scenario, title] of [['disconnected', 'Not connected'], ['host-off', 'Not sharing']]) {
      const page = await openPage(light, origin, scenario);
      await heading(page, title);
      await frames(page);
      const orb = (await page.locator('.orb').boundingBox()) as { x: number; y: number };
      // Twelve o'clock on the ring, where an arc of no length would leave its round caps.
      const { data } = await pixels(page, { x: orb.x + 88, y: orb.y + 4, width: 24, height: 20 });
      let bluest = 0;
      for (let i = 0; i < data.length; i += 4) bluest = Math.max(bluest, data[i + 2] - Math.max(data[i], data[i + 1]));
      expect(bluest, scenario).toBeLessThan(30);
      await page.close();
    }
  });

  it('an event before the reply wins; a navigate event selects its tab', async () => {
    const page = await openPage(light, origin, undefined, withBridge({ snapshot: client, getSnapshot: 'hold', refuse: {} }),
      { query: 'platform=linux' });
    await page.getByRole('img', { name: 'Loading' }).waitFor();
    // The platform the program names in the address lays out the first frame: nothing moves later.
    expect(await page.locator('.app').getAttribute('data-platform')).toBe('linux');
    const bar = async () => page.locator('.titlebar').evaluate((el) => {
      const cs = getComputedStyle(el);
      return [cs.height, cs.paddingInlineStart];
    });
    const before = await bar();
    expect(before).toEqual(['38px', '16px']);
    await emit(page, 'snapshot', host);
    await heading(page, 'Gateway online');
    expect(await page.locator('.app').getAttribute('data-platform')).toBe('linux');
    expect(await bar()).toEqual(before);
    await page.evaluate((s) => (window as unknown as { __fake: { release(s: unknown): void } }).__fake.release(s), client);
    await frames(page);
    await heading(page, 'Gateway online');
    expect(await page.getByRole('heading', { name: 'Not connected' }).count()).toBe(0);
    await emit(page, 'navigate', 'settings');
    await heading(page, 'Settings');
    await emit(page, 'navigate', 'nowhere');
    await frames(page);
    await page.getByRole('tab', { name: 'Settings', selected: true }).waitFor();
    await page.close();
  });

  it('a failed first read stays on Loading until the first event', async () => {
    const page = await openPage(light, origin, undefined, withBridge({ snapshot: client, getSnapshot: 'fail', refuse: {} }));
    await page.getByRole('img', { name: 'Loading' }).waitFor();
    // Without a platform in the address none is guessed, and no other system's inset is drawn.
    expect(await page.locator('.app').getAttribute('data-platform')).toBeNull();
    expect(await page.locator('.titlebar').evaluate((el) => getComputedStyle(el).paddingInlineStart)).toBe('16px');
    // Refused, and drawn since.
    await page.waitForFunction(() => (window as unknown as { __fake: { calls: [string, unknown][] } })
      .__fake.calls.some(([c]) => c === 'get_snapshot'));
    await frames(page);
    expect(await page.getByRole('img', { name: 'Loading' }).count()).toBe(1);
    await emit(page, 'snapshot', client);
    await heading(page, 'Not connected');
    // Texts from the core are shown as text, never as markup.
    const hostile = '<img src=x onerror="window.__pwned=1">Check <b>this</b>';
    await emit(page, 'snapshot', { ...client, client: { ...client.client, state: 'needsAttention', message: hostile } });
    await seen(page, hostile);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    expect(await page.locator('main img, main b').count()).toBe(0);
    await page.close();
  });

  it('a refused setting returns its switch to the old value and shows the sentence', async () => {
    const sentence = 'The settings could not be saved.';
    const page = await openPage(light, origin, undefined,
      withBridge({ snapshot: client, getSnapshot: 'ok', refuse: { update_settings: sentence } }));
    await tab(page, 'Settings');
    const sw = page.getByRole('switch', { name: /^Allow local network access/ });
    expect(await sw.isChecked()).toBe(true);
    await page.getByText('Allow local network access', { exact: true }).click();
    await page.getByRole('alert').filter({ hasText: sentence }).waitFor();
    await frames(page);
    expect(await sw.isChecked()).toBe(true);
    expect(await page.locator('.switch-control').nth(5).getAttribute('data-state')).toBe('checked');
    await page.close();
  });
});

describe('a large tailnet', () => {
  // What the smallest window's view of the list takes, however long the list: generous bounds.
  const ROWS_AT_MOST = 60;
  const NODES_AT_MOST = 2_000;
  const drawnNow = (page: Page) => page.evaluate(() => ({
    rows: document.querySelectorAll('.admin-row').length,
    peers: document.querySelectorAll('.group[aria-label="Other devices"] .row').length,
    menus: document.querySelectorAll('[role="menu"], .menu').length,
    nodes: document.querySelectorAll('*').length,
  }));
  const saveToken = async (page: Page) => {
    await page.getByLabel('Tailscale API access token').fill('tskey-api-sample');
    await page.getByRole('button', { name: 'Save token' }).click();
    await page.getByRole('button', { name: 'Actions for device-00001' }).waitFor();
  };
  // Waits until the view shows a row at its middle, where the list was scrolled to.
  const rowInView = (page: Page) => page.waitForFunction(() => {
    const view = (document.querySelector('.page') as HTMLElement).getBoundingClientRect();
    return [0.3, 0.5, 0.7].every((f) => document.elementFromPoint(view.x + view.width / 2, view.y + view.height * f)
      ?.closest('.admin-row'));
  });

  it('the Devices view draws the rows its view shows, wherever it is scrolled, and a menu only while it is open',
    async () => {
      for (const count of [2_000, 20_000]) {
        const page = await openPage(light, origin, 'disconnected', undefined, { query: `devices=${count}` });
        await tab(page, 'Devices');
        await seen(page, 'device-00001');
        expect((await drawnNow(page)).peers, `${count}: the local client's list`).toBeLessThanOrEqual(ROWS_AT_MOST);
        await saveToken(page);
        const first = await drawnNow(page);
        expect(first.rows, `${count} rows`).toBeLessThanOrEqual(ROWS_AT_MOST);
        expect(first.nodes, `${count} nodes`).toBeLessThanOrEqual(NODES_AT_MOST);
        expect(first.menus, `${count} menus`).toBe(0);

        await page.getByRole('button', { name: 'Actions for device-00002' }).click();
        await page.getByRole('menuitem', { name: 'Revoke access…' }).waitFor();
        expect((await drawnNow(page)).menus).toBe(1);
        await page.keyboard.press('Escape');
        await page.getByRole('menuitem', { name: 'Revoke access…' }).waitFor({ state: 'detached' });
        expect((await drawnNow(page)).menus).toBe(0);

        for (const at of [0.5, 1, 0.25, 0]) {
          await page.locator('.page').evaluate((el, f) => { el.scrollTop = (el.scrollHeight - el.clientHeight) * f; }, at);
          await rowInView(page);
          const there = await drawnNow(page);
          expect(there.rows, `${count} rows scrolled to ${at}`).toBeLessThanOrEqual(ROWS_AT_MOST);
          expect(there.nodes, `${count} nodes scrolled to ${at}`).toBeLessThanOrEqual(NODES_AT_MOST);
        }
        // At the end, the last device.
        await page.locator('.page').evaluate((el) => { el.scrollTop = el.scrollHeight; });
        await page.getByText('pixel-8', { exact: true }).waitFor();
        expect(await page.getByText('pixel-8', { exact: true }).isVisible()).toBe(true);
        expect(pageErrors(page)).toEqual([]);
        await page.close();
      }
    });

  it('in a list of 2,000, Tab and Shift+Tab reach each device in order, wherever the view was scrolled', async () => {
    const page = await openPage(light, origin, 'disconnected', undefined, { query: 'devices=2000' });
    await tab(page, 'Devices');
    await saveToken(page);
    const both = (routes: string[] | null) => ['0.0.0.0/0', '::/0'].every((r) => (routes ?? []).includes(r));
    const now = Date.now();
    const sample = apiDevices(scenarioSnapshot('disconnected', now, 'linux'), now);
    const self = sample.find((d) => d.nodeId === 'nSelf') as ApiDevice;
    const { compare } = new Intl.Collator('en-US');
    const others = [...sample.filter((d) => d !== self), ...crowd(2_000, now).api]
      .sort((a, b) => compare(a.hostname, b.hostname));
    const stops = [self, ...others].flatMap((d) => [
      ...(both(d.advertisedRoutes) && !both(d.enabledRoutes) ? ['Approve'] : []), `Actions for ${d.hostname}`,
    ]);
    const focused = () => page.evaluate(() => {
      const el = document.activeElement as HTMLElement;
      return el.getAttribute('aria-label') ?? el.textContent?.trim() ?? '';
    });
    const walk = async (key: string, times: number) => {
      const names: string[] = [];
      for (let i = 0; i < times; i++) {
        await page.keyboard.press(key);
        names.push(await focused());
      }
      return names;
    };

    await page.getByRole('button', { name: 'Refresh' }).focus();
    expect(await walk('Tab', 150)).toEqual(stops.slice(0, 150));
    // Scrolled away from the row that has the focus, Shift+Tab goes on from that row.
    await page.locator('.page').evaluate((el) => { el.scrollTop = el.scrollHeight / 2; });
    await rowInView(page);
    expect(await walk('Shift+Tab', 149)).toEqual(stops.slice(0, 149).reverse());
    expect(await walk('Shift+Tab', 1)).toEqual(['Refresh']);
    // Back into the list from its end.
    await page.getByRole('button', { name: 'Actions for pixel-8' }).focus();
    expect(await walk('Shift+Tab', 80)).toEqual(stops.slice(-81, -1).reverse());
    await page.close();
  });

  it('a snapshot or the clock draws again only the rows whose texts change; hidden, the page draws nothing and shows the latest when shown',
    async () => {
      await ownClock(async (session) => {
        const t0 = Date.now() + 60_000;
        // Seen 1 min ago, then 2 min ago from 30 s on; seen 2 min ago, then 3 min ago from 60 s on
        // (each within a second or so of its time).
        const seenAgo = (hostname: string, ms: number): ApiDevice => ({
          ...crowd(1, t0).api[0], nodeId: `n-${hostname}`, hostname, connectedToControl: false,
          lastSeen: new Date(t0 - ms).toISOString(),
        });
        const snap = { ...scenarioSnapshot('disconnected', t0, 'linux'), hasApiKey: true };
        const tailnet = (name: string) => ({ ...snap, tailscale: { ...snap.tailscale, tailnet: name } });
        const page = await openPage(session, origin, undefined, watchPage + withBridge({
          snapshot: snap, getSnapshot: 'ok', refuse: {},
          replies: { admin_devices: [seenAgo('a-seen-80s', 80_000), seenAgo('b-seen-100s', 100_000), ...crowd(2_000, t0).api] },
        }), { clock: true, lateViews: 1_500 });
        await page.clock.pauseAt(t0);
        await tab(page, 'Devices');
        // React shows the view it loaded on a timer of its own.
        await page.clock.runFor(500);
        const desc = (hostname: string) => page.locator('.admin-row', { hasText: hostname }).locator('.row-desc');
        await desc('a-seen-80s').filter({ hasText: /^Seen 1 min ago/ }).waitFor();
        await desc('b-seen-100s').filter({ hasText: /^Seen 2 min ago/ }).waitFor();
        await drawnAgain(page);

        await emit(page, 'snapshot', tailnet('other.example'));
        await seen(page, 'Tailnet other.example');
        await settled(page);
        expect(await drawnAgain(page), 'a snapshot').toEqual([]);
        await page.clock.runFor(30_000);
        await desc('a-seen-80s').filter({ hasText: /^Seen 2 min ago/ }).waitFor();
        await settled(page);
        expect(await drawnAgain(page), 'the clock').toEqual(['admin-row a-seen-80s']);

        await page.evaluate(() => {
          const w = window as unknown as { __changes: number };
          w.__changes = 0;
          new MutationObserver((records) => { w.__changes += records.length; })
            .observe(document.documentElement, { subtree: true, childList: true, attributes: true, characterData: true });
        });
        await setHidden(page, true);
        await page.clock.runFor(30_000);
        await emit(page, 'snapshot', tailnet('hidden.example'));
        await settled(page);
        expect(await drawnAgain(page), 'hidden').toEqual([]);
        expect(await page.evaluate(() => (window as unknown as { __changes: number }).__changes), 'changes while hidden').toBe(0);

        await setHidden(page, false);
        await seen(page, 'Tailnet hidden.example');
        await desc('b-seen-100s').filter({ hasText: /^Seen 3 min ago/ }).waitFor();
        await settled(page);
        expect(await drawnAgain(page), 'shown').toEqual(['admin-row b-seen-100s']);
        expect(pageErrors(page)).toEqual([]);
        await page.close();
      });
    });
});
