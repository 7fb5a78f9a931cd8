type Listener = (what: string, key: string) => void;

/**
 * Tells a listener that a test put on the page (`__tavilonDrawn`) that a part was drawn again:
 * how a test sees what a change costs. Without one it does nothing.
 */
export function drawn(what: string, key: string): void {
  (globalThis as { __tavilonDrawn?: Listener }).__tavilonDrawn?.(what, key);
}
