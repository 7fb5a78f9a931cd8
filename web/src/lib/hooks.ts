import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { getBackend } from '../backend';
import type { Snapshot } from '../backend/types';
import { pageSeen, whileShown } from './seen';
import { followSnapshot } from './state';

/** The core's state, as far as the page is seen: a hidden page takes the latest when shown. */
export function useSnapshot(): Snapshot | null {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  useEffect(() => {
    const gate = whileShown(pageSeen, setSnap);
    const stop = followSnapshot(getBackend(), gate.give);
    return () => {
      stop();
      gate.stop();
    };
  }, []);
  return snap;
}

/** Whether the page can be seen (its window is shown). */
export function usePageShown(): boolean {
  return useSyncExternalStore(pageSeen.onChange, pageSeen.shown);
}

/**
 * "Now", renewed on a timer of the view's own; it never calls the core. The timer rests while
 * the page cannot be seen, and "now" is renewed as soon as it is shown again.
 */
export function useNow(intervalMs: number): number {
  const shown = usePageShown();
  const [now, setNow] = useState(() => Date.now());
  const rested = useRef(false);
  useEffect(() => {
    if (!shown) {
      rested.current = true;
      return undefined;
    }
    if (rested.current) {
      rested.current = false;
      setNow(Date.now());
    }
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs, shown]);
  return now;
}

export function useBackendEvent(kind: 'event-logged' | 'navigate', cb: (p: string) => void): void {
  const ref = useRef(cb);
  ref.current = cb;
  useEffect(() => {
    let alive = true;
    let unsub: (() => void) | undefined;
    void getBackend().then(async (b) => {
      const u = kind === 'navigate'
        ? await b.onNavigate((p) => alive && ref.current(p))
        : await b.onEventLogged(() => alive && ref.current(''));
      if (alive) unsub = u;
      else u();
    });
    return () => {
      alive = false;
      unsub?.();
    };
  }, [kind]);
}
