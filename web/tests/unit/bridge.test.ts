import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const SOURCE = readFileSync(new URL('../../bridge/bridge.js', import.meta.url), 'utf8');

interface Bridge {
  invoke(command: string, args: object): Promise<unknown>;
  saveDialog(options: object): Promise<string | null>;
  listen(event: string, handler: (payload: unknown) => void): () => void;
  emit(event: string, payload: unknown): void;
  piece(text: string): void;
  emitPieces(event: string): void;
}

type Post = (message: Record<string, unknown>) => unknown;

// The bridge as the shell installs it, in a window of its own whose handler answers each post
// with what `post` returns (null unless given).
function installed(post: Post = () => null): Bridge {
  const window = { webkit: { messageHandlers: { tavilon: { postMessage: post } } } };
  new Function('window', SOURCE)(window);
  return (window as unknown as { __TAVILON__: Bridge }).__TAVILON__;
}

// A shell that answers every post with undefined, as it does a call it answers later, and keeps
// the posts.
function answeringLater(): { bridge: Bridge; posts: Record<string, unknown>[] } {
  const posts: Record<string, unknown>[] = [];
  const bridge = installed((message) => {
    posts.push(message);
    return Promise.resolve(undefined);
  });
  return { bridge, posts };
}

const settled = (promise: Promise<unknown>) =>
  promise.then((value) => ['ok', value], (error) => ['err', error]);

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

describe('the bridge settles a call the shell answers later with its reply event', () => {
  it('resolves or refuses a call the shell answers at once', async () => {
    const bridge = installed((message) => Promise.resolve({ echo: message.command }));
    expect(await bridge.invoke('get_snapshot', {})).toEqual({ echo: 'get_snapshot' });
    const refused = installed(() => Promise.reject(new Error('Command nope not found')));
    expect(await settled(refused.invoke('nope', {}))).toEqual(['err', 'Command nope not found']);
  });

  it('settles each call by its own ticket, with a value, null or a failure', async () => {
    const { bridge, posts } = answeringLater();
    const calls = [
      bridge.invoke('run_diagnostics', {}),
      bridge.invoke('refresh', {}),
      bridge.invoke('sign_in', { newAccount: false }),
      bridge.saveDialog({ defaultName: 'tavilon.log' }),
    ];
    await Promise.resolve();
    const tickets = posts.map((p) => p.ticket as string);
    expect(new Set(tickets).size).toBe(4);
    bridge.emit('reply', { ticket: tickets[2], error: 'Tailscale refused "up"' });
    bridge.emit('reply', { ticket: tickets[0], value: { checks: [{ id: 'dns' }] } });
    bridge.emit('reply', { ticket: tickets[1], value: null });
    bridge.emit('reply', { ticket: tickets[3], value: '/home/a/tavilon.log' });
    expect(await Promise.all(calls.map(settled))).toEqual([
      ['ok', { checks: [{ id: 'dns' }] }],
      ['ok', null],
      ['err', 'Tailscale refused "up"'],
      ['ok', '/home/a/tavilon.log'],
    ]);
  });

  // A large answer (the page's own request for a large tailnet's snapshot) comes in pieces while
  // the shell still handles the message.
  it.each([
    ['whole', (bridge: Bridge, text: string) => bridge.emit('reply', JSON.parse(text))],
    ['in pieces', (bridge: Bridge, text: string) => {
      for (let i = 0; i < text.length; i += 7) bridge.piece(text.slice(i, i + 7));
      bridge.emitPieces('reply');
    }],
  ])('settles a call whose reply came %s before the shell answered its message', async (_, send) => {
    let answer: (value: unknown) => void = () => {};
    const posts: Record<string, unknown>[] = [];
    const bridge = installed((message) => {
      posts.push(message);
      return new Promise((resolve) => (answer = resolve));
    });
    const call = bridge.invoke('get_snapshot', {});
    const value = { gateways: [{ id: 'nGate0', name: 'gateway-é€😀' }], current: 'nGate0' };
    send(bridge, JSON.stringify({ ticket: posts[0].ticket, value }));
    answer(undefined);
    expect(await call).toEqual(value);
  });

  it('leaves alone the replies of another load of the page, and of a call settled already', async () => {
    const earlier = answeringLater();
    void earlier.bridge.invoke('run_diagnostics', {});
    const { bridge, posts } = answeringLater();
    const call = settled(bridge.invoke('run_diagnostics', {}));
    await Promise.resolve();
    expect(posts[0].ticket).not.toBe(earlier.posts[0].ticket);
    for (const ticket of [earlier.posts[0].ticket, '__proto__', undefined, 1]) {
      bridge.emit('reply', { ticket, value: 'not mine' });
    }
    bridge.emit('reply', null);
    bridge.emit('reply', { ticket: posts[0].ticket, value: 'mine' });
    bridge.emit('reply', { ticket: posts[0].ticket, value: 'again' });
    expect(await call).toEqual(['ok', 'mine']);
  });
});
