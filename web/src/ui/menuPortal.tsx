import { Portal } from '@ark-ui/react/portal';
import { useState, type ReactNode } from 'react';

/**
 * An open menu or select list, drawn in the page's main landmark (the shell view's one <main>)
 * rather than loose in the body, so that it belongs to a landmark as the rest of the page does.
 * It is positioned against the window, so no card or scroller clips it.
 */
export function MenuPortal({ children }: { children: ReactNode }) {
  const [main] = useState(() => ({ current: document.querySelector('main') }));
  return <Portal container={main}>{children}</Portal>;
}
