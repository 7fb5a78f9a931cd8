import { createContext, useContext, useEffect, useState, type ReactNode } from 'react';

const Say = createContext<(text: string) => void>(() => {});

/**
 * One polite live region that lives as long as the page: a region that appears together with
 * its text, or that empties, is not read, so views hand their new state to this one.
 */
export function Announcer({ children }: { children: ReactNode }) {
  const [text, setText] = useState('');
  return (
    <Say.Provider value={setText}>
      {children}
      <div className="sr-only" role="status" aria-live="polite" aria-atomic="true" data-announcer="">{text}</div>
    </Say.Provider>
  );
}

/** Announces `text` whenever it changes. */
export function useAnnounce(text: string): void {
  const say = useContext(Say);
  useEffect(() => say(text), [say, text]);
}
