// Page side of the desktop shell's bridge. The shell injects this file as a user script
// (top frame only, at document start) and answers the messages it posts on the handler
// "tavilon". Events reach the page by the shell evaluating
//   window.__TAVILON__.emit("<event>", <JSON payload>)
// or, for a large payload, piece("<part of its JSON text>") for each part in turn and then
// emitPieces("<event>"). A large reply to a call comes the same way, ended by reply(<call>).
// See web/BRIDGE.md.
(function () {
  'use strict';
  if (window.__TAVILON__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavilon;
  if (!mh) return;
  var EVENTS = ['snapshot', 'event-logged', 'navigate'];
  var listeners = { snapshot: [], 'event-logged': [], navigate: [] };
  var pieces = [];
  // The calls awaiting a reply, by number: each settles with the first value it gets, from its
  // pieces or from the call's own answer. Numbers start anywhere, so the pieces of a reply to
  // a page that was reloaded since find no call here.
  var calls = {};
  var lastCall = Math.floor(Math.random() * 0x40000000);

  function sentence(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string' && e.message) return e.message;
    return 'Something went wrong.';
  }
  function post(msg) {
    return new Promise(function (resolve, reject) {
      try {
        Promise.resolve(mh.postMessage(msg)).then(resolve, function (e) { reject(sentence(e)); });
      } catch (e) {
        reject(sentence(e));
      }
    });
  }

  function emit(event, payload) {
    if (EVENTS.indexOf(event) < 0) return;
    listeners[event].slice().forEach(function (box) {
      try { box.fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  var bridge = {
    invoke: function (command, args) {
      var call = ++lastCall;
      return new Promise(function (resolve, reject) {
        calls[call] = resolve;
        post({
          kind: 'invoke', command: String(command), args: args == null ? {} : args, call: call,
        }).then(resolve, reject)
          .then(function () { delete calls[call]; });
      });
    },
    listen: function (event, handler) {
      var list = listeners[event];
      if (!list || typeof handler !== 'function') return function () {};
      var box = { fn: handler };
      list.push(box);
      return function () {
        var i = list.indexOf(box);
        if (i >= 0) list.splice(i, 1);
      };
    },
    openUrl: function (url) {
      return post({ kind: 'openUrl', url: String(url) }).then(function () {});
    },
    saveDialog: function (options) {
      var o = options || {};
      return post({
        kind: 'saveDialog',
        defaultName: String(o.defaultName || ''),
        filters: Array.isArray(o.filters) ? o.filters : [],
      }).then(function (path) { return typeof path === 'string' && path ? path : null; });
    },
    emit: emit,
    piece: function (text) {
      pieces.push(String(text));
    },
    emitPieces: function (event) {
      var text = pieces.join('');
      pieces = [];
      var payload;
      try { payload = JSON.parse(text); } catch (e) { return; }  // the page reloaded mid-way: not whole
      emit(event, payload);
    },
    reply: function (call) {
      var text = pieces.join('');
      pieces = [];
      var settle = calls[call];
      if (!settle) return;
      var value;
      try { value = JSON.parse(text); } catch (e) { return; }  // not whole: its answer says so
      delete calls[call];
      settle(value);
    },
  };
  Object.defineProperty(window, '__TAVILON__', {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
})();
