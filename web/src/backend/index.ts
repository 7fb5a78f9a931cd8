import { shellBridge } from './bridge';
import { createShellBackend } from './shell';
import type { Backend } from './commands';

let backend: Promise<Backend> | undefined;

/** The one backend object: the shell adapter inside the window, the mock in a plain browser. */
export function getBackend(): Promise<Backend> {
  if (!backend) {
    const bridge = shellBridge();
    backend = bridge
      ? Promise.resolve(createShellBackend(bridge))
      : import('./mock').then((m) => m.createMockBackend());
  }
  return backend;
}
