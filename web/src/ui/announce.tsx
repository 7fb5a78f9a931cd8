import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

const Say = createContext<(text: string) => void>(() => {});

/**
 * Live regions as children of the body. An open dialog hides everything beside it from screen
 * readers, except live regions at that level (the kit's aria-hidden leaves them), so what they
 * say is heard while a dialog is open too.
 */
export function LiveRegions({ children }: { children: ReactNode }) {
  return createPortal(children, document.body);
}

/**
 * One polite live region that lives as long as the page: a region that appears together with
 * its text, or that empties, is not read, so views hand their new state to this one.
 */
export function Announcer({ children }: { children: ReactNode }) {
  const [text, setText] = useState('');
  return (
    <Say.Provider value={setText}>
      {children}
      <LiveRegions>
        <div className="sr-only" role="status" aria-live="polite" aria-atomic="true" data-announcer="">{text}</div>
      </LiveRegions>
    </Say.Provider>
  );
}

/** Announces `text` whenever it changes. */
export function useAnnounce(text: string): void {
  const say = useContext(Say);
  useEffect(() => say(text), [say, text]);
}
