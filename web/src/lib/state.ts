import type { Backend } from '../backend/commands';
import type { Snapshot } from '../backend/types';

/**
 * Follows the core's state: subscribe first, then ask once. An event that arrives before the
 * reply wins, and a failed first read is not shown. Returns the clean-up.
 */
export function followSnapshot(backendP: Promise<Backend>, set: (s: Snapshot) => void): () => void {
  let alive = true;
  let gotEvent = false;
  let unsub: (() => void) | undefined;
  void (async () => {
    const backend = await backendP;
    if (!alive) return;
    const u = await backend.onSnapshot((s) => {
      if (!alive) return;
      gotEvent = true;
      set(s);
    });
    if (!alive) {
      u();
      return;
    }
    unsub = u;
    try {
      const s = await backend.getSnapshot();
      if (alive && !gotEvent) set(s);
    } catch {
      // The core refuses until it is ready (until its first look at the tool); the first event
      // brings the state.
    }
  })();
  return () => {
    alive = false;
    unsub?.();
  };
}
