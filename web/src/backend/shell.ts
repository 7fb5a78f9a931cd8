import type { TavilonBridge } from './bridge';
import {
  type Backend, COMMANDS, type CommandArgs, type CommandCalls, type CommandName,
} from './commands';
import { exportFileName } from './exportName';
import type { Snapshot } from './types';
import { isOpenableUrl } from './urls';

// Each declared command becomes a method that sends its name and argument object.
function commandCalls(bridge: TavilonBridge): CommandCalls {
  const calls: Partial<Record<CommandName, unknown>> = {};
  for (const method of Object.keys(COMMANDS) as CommandName[]) {
    const { name, args } = COMMANDS[method];
    const toArgs = args as (...a: unknown[]) => CommandArgs;
    calls[method] = (...a: unknown[]) => bridge.invoke(name, toArgs(...a));
  }
  return calls as CommandCalls;
}

export function createShellBackend(bridge: TavilonBridge): Backend {
  const send = commandCalls(bridge);
  const listen = (event: 'snapshot' | 'event-logged' | 'navigate', cb: (p: unknown) => void) =>
    Promise.resolve(bridge.listen(event, cb));

  return {
    ...send,
    onSnapshot: (cb) => listen('snapshot', (p) => cb(p as Snapshot)),
    onEventLogged: (cb) => listen('event-logged', () => cb()),
    onNavigate: (cb) => listen('navigate', (p) => cb(String(p))),
    async exportLogs() {
      const path = await bridge.saveDialog({
        defaultName: exportFileName(),
        filters: [{ name: 'Text', extensions: ['txt'] }],
      });
      if (path == null || path === '') return null;
      await send.exportLogs(path);
      return path;
    },
    async openUrl(url) {
      if (!isOpenableUrl(url)) throw 'Only https addresses can be opened.';
      await bridge.openUrl(url);
    },
  };
}
