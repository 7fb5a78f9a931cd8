import type { Backend } from '../backend/commands';
import type { Snapshot } from '../backend/types';
import { showToast } from './toast';

/**
 * What the core says of its database that `before` (the state the page had) did not say: a
 * trouble that began, a notice of the start. Each is told once, wherever the page is.
 */
export function storeNews(before: Snapshot | null, after: Snapshot): string[] {
  const told = new Set(before ? [...before.store.notices, before.store.trouble] : []);
  return [...after.store.notices, after.store.trouble]
    .filter((text): text is string => text != null && !told.has(text));
}

/**
 * Follows the core's state: subscribe first, then ask once. An event that arrives before the
 * reply wins, and a failed first read is not shown. What the core says of its database is told
 * once, through `tell`. Returns the clean-up.
 */
export function followSnapshot(
  backendP: Promise<Backend>, set: (s: Snapshot) => void,
  tell: (text: string) => void = (text) => showToast('error', text),
): () => void {
  let alive = true;
  let gotEvent = false;
  let unsub: (() => void) | undefined;
  let shown: Snapshot | null = null;
  const take = (s: Snapshot) => {
    storeNews(shown, s).forEach(tell);
    shown = s;
    set(s);
  };
  void (async () => {
    const backend = await backendP;
    if (!alive) return;
    const u = await backend.onSnapshot((s) => {
      if (!alive) return;
      gotEvent = true;
      take(s);
    });
    if (!alive) {
      u();
      return;
    }
    unsub = u;
    try {
      const s = await backend.getSnapshot();
      if (alive && !gotEvent) take(s);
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
