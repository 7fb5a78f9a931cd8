import { useEffect, useRef, useState } from 'react';
import { getBackend } from '../backend';
import type { Snapshot } from '../backend/types';
import { followSnapshot } from './state';

export function useSnapshot(): Snapshot | null {
  const [snap, setSnap] = useState<Snapshot | null>(null);
  useEffect(() => followSnapshot(getBackend(), setSnap), []);
  return snap;
}

/** "Now", renewed on a timer of the view's own; it never calls the core. */
export function useNow(intervalMs: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const t = setInterval(() => setNow(Date.now()), intervalMs);
    return () => clearInterval(t);
  }, [intervalMs]);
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
