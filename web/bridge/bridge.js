// Page side of the desktop shell's bridge. The shell injects this file as a user script
// (top frame only, at document start) and answers the messages it posts on the handler
// "tavilon": at once, or with undefined and later with a "reply" event that settles the call's
// ticket. Events reach the page by the shell evaluating
//   window.__TAVILON__.emit("<event>", <JSON payload>)
// or, for a large payload, piece("<part of its JSON text>") for each part in turn and then
// emitPieces("<event>"). See web/BRIDGE.md.
(function () {
  'use strict';
  if (window.__TAVILON__) return;
  var mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tavilon;
  if (!mh) return;
  var EVENTS = ['snapshot', 'event-logged', 'navigate'];
  var listeners = { snapshot: [], 'event-logged': [], navigate: [] };
  var pieces = [];
  // The calls whose answer comes as a "reply" event, by ticket. The tickets of an earlier load
  // of the page never match this one's.
  var calls = Object.create(null);
  var load = Math.random().toString(36).slice(2);
  var lastTicket = 0;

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

  // Posts `msg` under a ticket of its own: the shell answers it at once, or answers undefined
  // and settles the ticket later.
  function ask(msg) {
    var ticket = load + '-' + (++lastTicket);
    var call = {};
    var later = new Promise(function (resolve, reject) {
      call.resolve = resolve;
      call.reject = reject;
    });
    later.catch(function () {});  // handled below, once the shell has answered
    calls[ticket] = call;
    msg.ticket = ticket;
    return post(msg).then(function (value) {
      if (value === undefined) return later;
      delete calls[ticket];
      return value;
    }, function (e) {
      delete calls[ticket];
      throw e;
    });
  }

  function settle(answer) {
    var call = answer && typeof answer.ticket === 'string' ? calls[answer.ticket] : undefined;
    if (!call) return;
    delete calls[answer.ticket];
    if (typeof answer.error === 'string') call.reject(answer.error);
    else call.resolve(answer.value === undefined ? null : answer.value);
  }

  function emit(event, payload) {
    if (event === 'reply') return settle(payload);
    if (EVENTS.indexOf(event) < 0) return;
    listeners[event].slice().forEach(function (box) {
      try { box.fn(payload); } catch (e) { setTimeout(function () { throw e; }); }
    });
  }

  var bridge = {
    invoke: function (command, args) {
      return ask({ kind: 'invoke', command: String(command), args: args == null ? {} : args });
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
      return ask({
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
  };
  Object.defineProperty(window, '__TAVILON__', {
    value: Object.freeze(bridge), writable: false, configurable: false, enumerable: false,
  });
})();
