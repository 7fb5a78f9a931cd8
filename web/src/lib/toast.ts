import { createToaster } from '@ark-ui/react/toast';

// Two at most: the layout keeps room for the toasts above the action bar, and more would leave
// the smallest window little page to scroll.
export const MAX_TOASTS = 2;
export const TOAST_MS = 5_000;
export const TOAST_GAP = 8; // between toasts
export const TOAST_EDGE = 12; // from the window's edges and the action bar

export const toaster = createToaster({
  placement: 'bottom-end',
  max: 10,
  duration: TOAST_MS,
  gap: TOAST_GAP,
  // Above the action bar, whose height the bar keeps in --action-bar-space.
  offsets: {
    top: `${TOAST_EDGE}px`, right: `${TOAST_EDGE}px`, left: `${TOAST_EDGE}px`,
    bottom: `calc(${TOAST_EDGE}px + var(--action-bar-space, 0px))`,
  },
  hotkey: ['F6'],
  pauseOnPageIdle: true,
});

export type ToastType = 'error' | 'success' | 'info';

interface Shown {
  id: string;
  type: ToastType;
  title: string;
  description?: string;
  renewals: number;
}

/** What a screen reader is told of one toast; a renewal is told again under a new key. */
export interface Announcement {
  key: string;
  type: ToastType;
  text: string;
}

// Newest first; only toasts still on screen (a closing toast no longer counts).
let live: Shown[] = [];
let said: readonly Announcement[] = [];
const listeners = new Set<() => void>();

function changed(): void {
  said = live.map((t) => ({
    key: `${t.id}:${t.renewals}`,
    type: t.type,
    text: t.description ? `${t.title}. ${t.description}` : t.title,
  }));
  listeners.forEach((l) => l());
}

toaster.subscribe((t: { id: string; dismiss?: boolean; message?: string }) => {
  if (!t.dismiss && t.message !== 'DISMISS') return;
  const before = live.length;
  live = live.filter((x) => x.id !== t.id);
  if (live.length !== before) changed();
});

/**
 * At most two at once, the oldest giving way. The same message again renews the toast that
 * shows it (its time starts again) instead of stacking a copy.
 */
export function showToast(type: ToastType, title: string, description?: string): void {
  const same = live.find((t) => t.type === type && t.title === title && t.description === description);
  if (same) {
    same.renewals += 1;
    // Shown again, so the last to give way.
    live = [same, ...live.filter((t) => t !== same)];
    // The kit starts a toast's time again when its duration changes; a millisecond is enough.
    toaster.update(same.id, { duration: TOAST_MS + (same.renewals % 2) });
    changed();
    return;
  }
  while (live.length >= MAX_TOASTS) {
    const oldest = live.pop() as Shown;
    toaster.dismiss(oldest.id);
  }
  const id = toaster.create({ type, title, description });
  live = [{ id, type, title, description, renewals: 0 }, ...live.filter((x) => x.id !== id)];
  changed();
}

export function liveToasts(): readonly string[] {
  return live.map((t) => t.id);
}

export function announcements(): readonly Announcement[] {
  return said;
}

export function onAnnouncements(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}
