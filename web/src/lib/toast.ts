import { createToaster } from '@ark-ui/react/toast';

export const MAX_TOASTS = 3;

export const toaster = createToaster({
  placement: 'bottom-end',
  max: 10,
  duration: 5_000,
  gap: 8,
  // Above the action bar, whose height the bar keeps in --action-bar-space.
  offsets: { top: '12px', right: '12px', left: '12px', bottom: 'calc(12px + var(--action-bar-space, 0px))' },
  hotkey: ['F6'],
  pauseOnPageIdle: true,
});

// Newest first; only toasts still on screen.
let live: string[] = [];
toaster.subscribe((t: { id: string; dismiss?: boolean }) => {
  if (t.dismiss) live = live.filter((id) => id !== t.id);
});

export type ToastType = 'error' | 'success' | 'info';

/** At most three at once: a new toast pushes the oldest out. */
export function showToast(type: ToastType, title: string, description?: string): void {
  while (live.length >= MAX_TOASTS) {
    const oldest = live.pop() as string;
    toaster.dismiss(oldest);
  }
  const id = toaster.create({ type, title, description });
  live = [id, ...live.filter((x) => x !== id)];
}

export function liveToasts(): readonly string[] {
  return live;
}
