/** Whether the page can be seen, and news of each change: the page of a hidden window cannot. */
export interface Seen {
  shown(): boolean;
  onChange(listener: () => void): () => void;
}

export const pageSeen: Seen = {
  shown: () => typeof document === 'undefined' || document.visibilityState !== 'hidden',
  onChange(listener) {
    document.addEventListener('visibilitychange', listener);
    return () => document.removeEventListener('visibilitychange', listener);
  },
};

/**
 * Hands each value to `set` while the page is shown. While it is hidden only the latest is
 * kept, and handed over as soon as the page is shown again: a hidden window draws nothing, and
 * shows the latest state when it comes back. Returns `give` and the clean-up.
 */
export function whileShown<T>(seen: Seen, set: (value: T) => void): { give(value: T): void; stop(): void } {
  let held: { value: T } | null = null;
  const stop = seen.onChange(() => {
    if (!held || !seen.shown()) return;
    const { value } = held;
    held = null;
    set(value);
  });
  return {
    give(value) {
      if (seen.shown()) {
        held = null;
        set(value);
      } else {
        held = { value };
      }
    },
    stop() {
      held = null;
      stop();
    },
  };
}
