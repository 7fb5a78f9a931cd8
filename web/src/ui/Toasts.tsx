import { Toast, Toaster } from '@ark-ui/react/toast';
import { X } from 'lucide-react';
import { useEffect, useLayoutEffect, useRef, useSyncExternalStore, type RefObject } from 'react';
import { announcements, onAnnouncements, TOAST_EDGE, TOAST_GAP, toaster } from '../lib/toast';
import { LiveRegions } from './announce';

/**
 * Keeps the height of the open toasts in --toast-space, which the page's scroller leaves free at
 * its foot: toasts then lie over that room, never over a control. The page scrolls instead.
 */
function useToastSpace(group: RefObject<HTMLDivElement | null>): void {
  useLayoutEffect(() => {
    const el = group.current;
    if (!el) return undefined;
    const root = document.documentElement;
    const measure = () => {
      const open = [...el.querySelectorAll<HTMLElement>('.toast[data-state="open"]')];
      const stack = open.reduce((h, t) => h + t.offsetHeight, 0) + TOAST_GAP * Math.max(0, open.length - 1);
      if (open.length) root.style.setProperty('--toast-space', `${stack + TOAST_EDGE}px`);
      else root.style.removeProperty('--toast-space');
    };
    const sizes = new ResizeObserver(measure);
    const follow = () => {
      sizes.disconnect();
      el.querySelectorAll('.toast').forEach((t) => sizes.observe(t));
      measure();
    };
    const watch = new MutationObserver(follow);
    watch.observe(el, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-state'] });
    follow();
    return () => {
      watch.disconnect();
      sizes.disconnect();
      root.style.removeProperty('--toast-space');
    };
  }, [group]);
}

export function Toasts() {
  const group = useRef<HTMLDivElement>(null);
  useToastSpace(group);
  const said = useSyncExternalStore(onAnnouncements, announcements);
  // Toast timers wait while the window is in the background.
  useEffect(() => {
    const pause = () => toaster.pause();
    const resume = () => toaster.resume();
    window.addEventListener('blur', pause);
    window.addEventListener('focus', resume);
    return () => {
      window.removeEventListener('blur', pause);
      window.removeEventListener('focus', resume);
    };
  }, []);
  // Each toast is told once, through one of two regions that live as long as the page (a region
  // that appears with its text may not be read): errors at once, the others politely. The
  // toasts themselves are no live regions, so nothing is read twice.
  const told = (error: boolean) => said.filter((a) => (a.type === 'error') === error)
    .map((a) => <p key={a.key}>{a.text}</p>);
  return (
    <>
      <Toaster toaster={toaster} className="toaster" ref={group} aria-live="off">
        {(t) => (
          <Toast.Root className="toast" key={t.id} role="group">
            <div className="toast-text">
              <Toast.Title className="toast-title">{t.title}</Toast.Title>
              {t.description && <Toast.Description className="toast-desc">{t.description}</Toast.Description>}
            </div>
            <Toast.CloseTrigger className="icon-button" aria-label="Dismiss">
              <X size={16} aria-hidden />
            </Toast.CloseTrigger>
          </Toast.Root>
        )}
      </Toaster>
      <LiveRegions>
        <div className="sr-only" role="status" aria-live="polite" aria-atomic="false" aria-relevant="additions"
          data-toast-announcer="polite">
          {told(false)}
        </div>
        <div className="sr-only" role="alert" aria-live="assertive" aria-atomic="false" aria-relevant="additions"
          data-toast-announcer="assertive">
          {told(true)}
        </div>
      </LiveRegions>
    </>
  );
}
