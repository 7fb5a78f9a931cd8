import { beforeEach, describe, expect, it } from 'vitest';
import { runConfirm, runValue } from '../../src/lib/run';
import { announcements, liveToasts, MAX_TOASTS, showToast, toaster } from '../../src/lib/toast';

type T = { id: string; type?: string; title?: string; description?: string; duration?: number };
const visible = () => (toaster.getVisibleToasts() as T[]).filter((t) => liveToasts().includes(t.id));

beforeEach(() => {
  toaster.remove();
});

describe('runners', () => {
  it.each([
    ['a text rejection', 'Tailscale isn\'t installed on this computer.', 'Tailscale isn\'t installed on this computer.'],
    ['an error object', new Error('boom'), 'boom'],
    ['an object without a message', { code: 1 }, 'Something went wrong.'],
  ])('a failure with %s shows one error toast and reports failure', async (_name, err, text) => {
    expect(await runConfirm(() => Promise.reject(err), 'never shown')).toBe(false);
    expect(visible().map((t) => [t.type, t.title])).toEqual([['error', text]]);
    // The same failure again renews that toast rather than stacking a copy.
    expect(await runValue(() => Promise.reject(err))).toBeUndefined();
    expect(visible().map((t) => [t.type, t.title])).toEqual([['error', text]]);
  });

  it('success shows the success text only when one is given, and hands back the value', async () => {
    expect(await runConfirm(() => Promise.resolve(null))).toBe(true);
    expect(visible()).toHaveLength(0);
    expect(await runValue(() => Promise.resolve(4), 'Log cleared')).toBe(4);
    expect(visible().map((t) => [t.type, t.title])).toEqual([['success', 'Log cleared']]);
  });

  it('keeps at most two toasts, the newest in front, the oldest giving way', () => {
    for (const n of [1, 2, 3, 4, 5]) showToast('info', `toast ${n}`);
    expect(visible().map((t) => t.title)).toEqual(['toast 5', 'toast 4']);
    expect(MAX_TOASTS).toBe(2);
    expect(liveToasts()).toHaveLength(2);
  });

  it('the same message renews the toast that shows it; a renewed toast gives way last', () => {
    showToast('error', 'office-pc is offline.');
    showToast('success', 'Log exported', '/tmp/a.txt');
    const first = visible().map((t) => t.id);
    const told = announcements().map((a) => a.key);
    showToast('error', 'office-pc is offline.');
    expect(visible().map((t) => t.id)).toEqual(first);
    // Its time starts again (the kit restarts it on a new duration), and it is told again.
    const renewed = visible().find((t) => t.title === 'office-pc is offline.') as T;
    expect(renewed.duration).not.toBe(5_000);
    expect(announcements().map((a) => a.key)).not.toEqual(told);
    expect(announcements().map((a) => [a.type, a.text])).toEqual([
      ['error', 'office-pc is offline.'], ['success', 'Log exported. /tmp/a.txt'],
    ]);
    // A different description or type is another message.
    showToast('success', 'Log exported', '/tmp/b.txt');
    expect(visible().map((t) => [t.title, t.description])).toEqual([
      ['Log exported', '/tmp/b.txt'], ['office-pc is offline.', undefined],
    ]);
    showToast('info', 'office-pc is offline.');
    expect(visible().map((t) => [t.type, t.title])).toEqual([
      ['info', 'office-pc is offline.'], ['success', 'Log exported'],
    ]);
  });
});
