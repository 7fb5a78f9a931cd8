import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';

type Say = { polite: (text: string) => void; assertive: (text: string) => void };
const Said = createContext<Say>({ polite: () => {}, assertive: () => {} });

/**
 * Live regions as children of the body. An open dialog hides everything beside it from screen
 * readers, except live regions at that level (the kit's aria-hidden leaves them), so what they
 * say is heard while a dialog is open too.
 */
export function LiveRegions({ children }: { children: ReactNode }) {
  return createPortal(children, document.body);
}

/**
 * Two live regions that live as long as the page, one polite and one for failures: a region
 * that appears together with its text, or that empties, is not read, so views hand their new
 * state and the failures they show in place to these.
 */
export function Announcer({ children }: { children: ReactNode }) {
  const [polite, setPolite] = useState('');
  const [assertive, setAssertive] = useState('');
  const [say] = useState<Say>(() => ({ polite: setPolite, assertive: setAssertive }));
  return (
    <Said.Provider value={say}>
      {children}
      <LiveRegions>
        <div className="sr-only" role="status" aria-live="polite" aria-atomic="true" data-announcer="">{polite}</div>
        <div className="sr-only" role="alert" aria-live="assertive" aria-atomic="true" data-announcer="failure">{assertive}</div>
      </LiveRegions>
    </Said.Provider>
  );
}

/** Announces `text` whenever it changes. */
export function useAnnounce(text: string): void {
  const { polite } = useContext(Said);
  useEffect(() => polite(text), [polite, text]);
}

/**
 * Announces at once a failure shown in place, while it is shown: the same failure shown again
 * later is told again.
 */
export function useAnnounceFailure(text: string | null): void {
  const { assertive } = useContext(Said);
  useEffect(() => {
    if (!text) return undefined;
    assertive(text);
    return () => assertive('');
  }, [assertive, text]);
}
