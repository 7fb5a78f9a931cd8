import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const SOURCE = readFileSync(new URL('../../bridge/bridge.js', import.meta.url), 'utf8');

interface Bridge {
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  emit(event: string, payload: unknown): void;
  piece(text: string): void;
  emitPieces(event: string): void;
  reply(call: number): void;
}

// The bridge as the shell installs it, in a window of its own whose handler takes every post.
function installed(postMessage: (msg: unknown) => unknown = () => null): Bridge {
  const window = { webkit: { messageHandlers: { tavilon: { postMessage } } } };
  new Function('window', SOURCE)(window);
  return (window as unknown as { __TAVILON__: Bridge }).__TAVILON__;
}

// A call the shell has not answered yet: its message, and the answer to give it.
interface Posted {
  msg: { kind: string; command: string; call: number };
  answer: (value: unknown) => void;
  refuse: (sentence: string) => void;
}

// A bridge whose handler answers each call when the test says.
function answeredLater(): { bridge: Bridge; posted: Posted[] } {
  const posted: Posted[] = [];
  const bridge = installed((msg) => new Promise((answer, refuse) => {
    posted.push({ msg: msg as Posted['msg'], answer, refuse });
  }));
  return { bridge, posted };
}

// The state of a promise once the tasks before it have run.
async function state(p: Promise<unknown>): Promise<unknown> {
  const pending = Symbol('pending');
  const settled = p.then((v) => ['ok', v], (e) => ['err', e]);
  const later = new Promise((r) => setTimeout(() => r(pending), 0));
  return Promise.race([settled, later]).then((s) => (s === pending ? 'pending' : s));
}

function sendInPieces(bridge: Bridge, text: string, size: number) {
  for (let i = 0; i < text.length; i += size) bridge.piece(text.slice(i, i + size));
}

describe('the bridge hands the page events sent in pieces', () => {
  it('joins the pieces, parses them and delivers the payload as emit does', () => {
    const bridge = installed();
    const got: unknown[] = [];
    bridge.listen('snapshot', (p) => got.push(p));
    const payload = { name: 'a"b\\c', t: '\t\u2028\u2029é€😀', list: [1, null, true] };
    const text = JSON.stringify(payload);
    for (let i = 0; i < text.length; i += 5) bridge.piece(text.slice(i, i + 5));
    bridge.emitPieces('snapshot');
    bridge.emit('snapshot', { whole: 1 });
    expect(got).toEqual([payload, { whole: 1 }]);
  });

  it('starts each event afresh, and drops pieces that are not whole or for no event', () => {
    const bridge = installed();
    const got: unknown[] = [];
    bridge.listen('snapshot', (p) => got.push(p));
    bridge.listen('navigate', (p) => got.push(p));
    bridge.piece('"home"');
    bridge.emitPieces('no-such-event');
    bridge.piece('{"a":');
    bridge.emitPieces('snapshot');  // the start of one whose end never came
    bridge.piece('"set');
    bridge.piece('tings"');
    bridge.emitPieces('navigate');
    expect(got).toEqual(['settings']);
  });
});

describe('the bridge hands the page a reply sent in pieces', () => {
  const NOT_WHOLE = "The reply didn't reach the page whole.";

  it('settles the call with the whole value, which its own answer later leaves as it is', async () => {
    const { bridge, posted } = answeredLater();
    const got: unknown[] = [];
    bridge.listen('snapshot', (p) => got.push(['event', p]));
    const reply = bridge.invoke('get_snapshot', {});
    void reply.then((v) => got.push(['reply', v]));
    expect(posted).toHaveLength(1);
    expect(posted[0].msg).toMatchObject({ kind: 'invoke', command: 'get_snapshot' });
    expect(Number.isSafeInteger(posted[0].msg.call)).toBe(true);

    // An event the shell handed over before the reply reaches the page first.
    bridge.emit('snapshot', { first: true });
    const value = { gateways: [{ id: 'n1', name: 'a"b\\c é€😀' }], updatedAt: 1 };
    sendInPieces(bridge, JSON.stringify(value), 4);
    bridge.reply(posted[0].msg.call);
    expect(await state(reply)).toEqual(['ok', value]);
    posted[0].refuse(NOT_WHOLE);
    expect(await state(reply)).toEqual(['ok', value]);
    expect(got).toEqual([['event', { first: true }], ['reply', value]]);
  });

  it('leaves a call whose pieces do not join to a value to its own answer', async () => {
    const { bridge, posted } = answeredLater();
    const reply = bridge.invoke('get_snapshot', {});
    sendInPieces(bridge, '{"a":', 2);  // the start of one whose end went to a page loaded since
    bridge.reply(posted[0].msg.call);
    expect(await state(reply)).toBe('pending');
    posted[0].refuse(NOT_WHOLE);
    expect(await state(reply)).toEqual(['err', NOT_WHOLE]);
  });

  it('drops a reply for no call of its own, and answers each call with its own value', async () => {
    const { bridge, posted } = answeredLater();
    const first = bridge.invoke('get_events', { limit: 1 });
    const second = bridge.invoke('get_snapshot', {});
    expect(posted[1].msg.call).not.toBe(posted[0].msg.call);
    sendInPieces(bridge, '{"stale":1}', 3);
    bridge.reply(posted[1].msg.call + 1000);  // a call of the page before a reload
    posted[0].answer([]);  // a reply that fits in a piece is the call's own answer
    sendInPieces(bridge, '{"b":2}', 3);
    bridge.reply(posted[1].msg.call);
    expect(await state(first)).toEqual(['ok', []]);
    expect(await state(second)).toEqual(['ok', { b: 2 }]);
  });

  it('numbers the calls of each page from anywhere, so a reloaded page starts elsewhere', () => {
    const firstCall = (): number => {
      let call = 0;
      const bridge = installed((msg) => { call = (msg as Posted['msg']).call; return null; });
      void bridge.invoke('refresh', {});
      return call;
    };
    expect(firstCall()).not.toBe(firstCall());
  });
});
