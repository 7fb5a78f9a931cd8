import { getBackend } from '../backend';
import type { Backend } from '../backend/commands';

/** Calls the backend once it is there: `withBackend((b) => b.signOut())`. */
export async function withBackend<T>(call: (b: Backend) => Promise<T>): Promise<T> {
  return call(await getBackend());
}

/** Opens an address in the browser; a refusal has nothing to show on the page. */
export function openExternal(url: string): void {
  void getBackend().then((b) => b.openUrl(url)).catch(() => {});
}
