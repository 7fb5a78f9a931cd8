import { beforeEach, describe, expect, it } from 'vitest';
import { runConfirm, runValue } from '../../src/lib/run';
import { liveToasts, MAX_TOASTS, showToast, toaster } from '../../src/lib/toast';

type T = { id: string; type?: string; title?: string; description?: string };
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
    expect(await runValue(() => Promise.reject(err))).toBeUndefined();
    const shown = visible();
    expect(shown.map((t) => [t.type, t.title])).toEqual([['error', text], ['error', text]]);
  });

  it('success shows the success text only when one is given, and hands back the value', async () => {
    expect(await runConfirm(() => Promise.resolve(null))).toBe(true);
    expect(visible()).toHaveLength(0);
    expect(await runValue(() => Promise.resolve(4), 'Log cleared')).toBe(4);
    expect(visible().map((t) => [t.type, t.title])).toEqual([['success', 'Log cleared']]);
  });

  it('keeps at most three toasts, the newest in front', () => {
    for (const n of [1, 2, 3, 4, 5]) showToast('info', `toast ${n}`);
    expect(visible().map((t) => t.title)).toEqual(['toast 5', 'toast 4', 'toast 3']);
    expect(liveToasts()).toHaveLength(MAX_TOASTS);
  });
});
