// The page side of the desktop shell's bridge. The shell injects this object before the page's
// own scripts run; web/BRIDGE.md describes it.

export type BridgeEvent = 'snapshot' | 'event-logged' | 'navigate';

export interface SaveDialogOptions {
  defaultName: string;
  filters: { name: string; extensions: string[] }[];
}

export interface TavilonBridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: BridgeEvent, handler: (payload: unknown) => void): () => void;
  openUrl(url: string): Promise<void>;
  saveDialog(options: SaveDialogOptions): Promise<string | null>;
}

declare global {
  interface Window {
    __TAVILON__?: TavilonBridge;
  }
}

export function shellBridge(): TavilonBridge | undefined {
  return typeof window !== 'undefined' ? window.__TAVILON__ : undefined;
}
