import { describe, expect, it } from 'vitest';
import { exportFileName } from '../../src/backend/exportName';
import type { Check, PublicIp } from '../../src/backend/types';
import {
  dayLabel, displayText, forcedExitNodeText, formatDuration, osIconName, osLabel, placeText,
  relativeTime, selfIconName, summarize,
} from '../../src/lib/format';

describe('formatDuration', () => {
  it.each([
    [-5_000, '0s'], [0, '0s'], [7_000, '7s'], [59_999, '59s'], [60_000, '1m 00s'], [189_000, '3m 09s'],
    [3_600_000, '1h 00m'], [3_900_000, '1h 05m'], [86_399_000, '23h 59m'], [90_061_000, '1d 1h'],
    [(2 * 86_400 + 5 * 3_600 + 59 * 60) * 1000, '2d 5h'],
  ])('%d ms → %s', (ms, text) => expect(formatDuration(ms)).toBe(text));
});

describe('relativeTime', () => {
  const now = Date.UTC(2026, 5, 15, 12, 0, 0);
  const s = 1_000;
  it.each<[number | string | null, string]>([
    [now - 44 * s, 'just now'],
    [now + 44 * s, 'just now'],
    [now - 45 * s, '1 min ago'],
    [now - 90 * s, '2 min ago'],
    [now - (59 * 60 + 40) * s, '1 h ago'],
    [now - (23 * 3600 + 54 * 60) * s, '24 h ago'],
    [now - 30 * 3600 * s, '1 d ago'],
    [now - 36 * 3600 * s, '2 d ago'],
    [now + 120 * s, 'in 2 min'],
    [now + 3 * 86_400 * s, 'in 3 d'],
    [new Date(now - 5 * 60 * s).toISOString(), '5 min ago'],
    ['2026-06-15T09:00:00Z', '3 h ago'],
    ['not a date', ''],
    ['', ''],
    [null, ''],
  ])('%s → %s', (time, text) => expect(relativeTime(time, now)).toBe(text));
});

describe('OS label and icon', () => {
  it.each([
    ['macOS', 'Mac', 'laptop'], ['darwin', 'Mac', 'laptop'], ['windows', 'Windows', 'monitor'],
    ['Linux', 'Linux', 'server'], ['iOS', 'iPhone or iPad', 'phone'], ['android', 'Android', 'phone'],
    ['FreeBSD', 'FreeBSD', 'laptop'], ['', 'Device', 'laptop'],
  ])('%s → %s, %s', (os, label, icon) => {
    expect(osLabel(os)).toBe(label);
    expect(osIconName(os)).toBe(icon);
  });

  it('draws this computer as a computer, also where peers on Linux are servers', () => {
    expect(selfIconName('linux')).toBe('monitor');
    expect(selfIconName('windows')).toBe('monitor');
    expect(selfIconName('macos')).toBe('laptop');
  });
});

describe('placeText', () => {
  const ip = (city: string, region: string, country: string): PublicIp => ({
    ip: '203.0.113.1', city, region, country, org: '', checkedAt: 0, through: null,
  });
  it.each<[PublicIp | null, string]>([
    [ip('Lisbon', 'Lisbon', 'PT'), 'Lisbon, PT'],
    [ip('Porto', 'Norte', 'PT'), 'Porto, Norte, PT'],
    [ip('', 'Bavaria', 'DE'), 'Bavaria, DE'],
    [ip('', '', ''), ''],
    [null, ''],
  ])('%j → %s', (p, text) => expect(placeText(p)).toBe(text));
});

describe('forcedExitNodeText', () => {
  const rest = " sets which exit node this device uses, so Tavilon can't change it.";
  it.each<[string | null, string]>([
    ['Acme IT', `Acme IT${rest}`],
    ['  Acme IT\t', `Acme IT${rest}`],
    [null, `Your organization${rest}`],
    ['', `Your organization${rest}`],
    // Blanks name nobody: no sentence may start with a space.
    ['   ', `Your organization${rest}`],
    ['\n\t ', `Your organization${rest}`],
  ])('%j → the manager named', (managedBy, text) => expect(forcedExitNodeText({ managedBy })).toBe(text));
});

describe('displayText', () => {
  it.each<[unknown, string]>([
    ['Choose a gateway first.', 'Choose a gateway first.'],
    [new Error('disk full'), 'disk full'],
    [{ message: 'from an object' }, 'from an object'],
    [{ code: 5 }, 'Something went wrong.'],
    [new Error(''), 'Something went wrong.'],
    [undefined, 'Something went wrong.'],
    [42, 'Something went wrong.'],
  ])('%j → %s', (err, text) => expect(displayText(err)).toBe(text));
});

describe('summarize', () => {
  const c = (status: Check['status']): Check => ({ id: 'x', group: 'Network', title: 't', status, detail: '', fix: null });
  it.each<[Check['status'][], string]>([
    [['fail', 'warn', 'warn'], '1 problem found'],
    [['fail', 'fail'], '2 problems found'],
    [['warn', 'pass'], '1 thing to look at'],
    [['warn', 'warn', 'info'], '2 things to look at'],
    [['pass', 'info'], 'Everything looks good'],
    [[], 'Everything looks good'],
  ])('%j → %s', (statuses, text) => expect(summarize(statuses.map(c))).toBe(text));
});

describe('dayLabel', () => {
  it('names today and yesterday by the local calendar, older days by month and day', () => {
    const now = new Date(2026, 2, 10, 0, 30).getTime();
    expect(dayLabel(new Date(2026, 2, 10, 0, 5).getTime(), now)).toBe('Today');
    expect(dayLabel(new Date(2026, 2, 9, 23, 59).getTime(), now)).toBe('Yesterday');
    expect(dayLabel(new Date(2026, 2, 9, 0, 1).getTime(), now)).toBe('Yesterday');
    expect(dayLabel(new Date(2026, 2, 8, 23, 0).getTime(), now)).toMatch(/Mar.*8|8.*Mar/);
  });
});

describe('exportFileName', () => {
  it('carries the UTC date, also just after local midnight east of UTC', () => {
    const before = process.env.TZ;
    process.env.TZ = 'Pacific/Kiritimati';
    try {
      const t = new Date('2026-03-10T10:30:00Z');
      expect(t.getDate()).toBe(11); // local date is already the next day
      expect(exportFileName(t)).toBe('Tavilon-log-2026-03-10.txt');
    } finally {
      process.env.TZ = before;
    }
  });
});
