// The page side of the bridge, installed before the page's own scripts run. Commands and the
// two shell facilities go through one script message handler whose promise carries the reply;
// the core delivers events by calling __emit.
#pragma once

namespace tavilon {

inline constexpr char kBridgeScript[] = R"JS((() => {
  if (window.__TAVILON__ || !window.webkit || !window.webkit.messageHandlers.tavilon) return;
  const post = (message) => window.webkit.messageHandlers.tavilon.postMessage(message);
  const sentence = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));
  const rethrow = (e) => { throw sentence(e); };
  const listeners = new Map();
  const bridge = {
    invoke(cmd, args) {
      const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      const message = bytes ? { kind: 'invoke', cmd, bytes: true }
                            : { kind: 'invoke', cmd, args: args === undefined ? {} : args };
      return post(message).catch(rethrow);
    },
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload) => handler(payload);
      set.add(entry);
      return () => { set.delete(entry); };
    },
    openUrl(url) {
      return post({ kind: 'openUrl', url: String(url) }).then(() => undefined, rethrow);
    },
    saveDialog(options) {
      const name = (options && options.defaultName) || '';
      return post({ kind: 'saveDialog', defaultPath: name }).then((p) => p || null, rethrow);
    },
    __emit(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of [...set]) {
        try { handler(payload); } catch (e) { console.error(e); }
      }
    },
  };
  Object.defineProperty(window, '__TAVILON__', { value: Object.freeze(bridge) });
})();)JS";

}  // namespace tavilon
