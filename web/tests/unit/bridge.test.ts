import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const SOURCE = readFileSync(new URL('../../bridge/bridge.js', import.meta.url), 'utf8');

interface Bridge {
  listen(event: string, handler: (payload: unknown) => void): () => void;
  emit(event: string, payload: unknown): void;
  piece(text: string): void;
  emitPieces(event: string): void;
}

// The bridge as the shell installs it, in a window of its own whose handler takes every post.
function installed(): Bridge {
  const window = { webkit: { messageHandlers: { tavilon: { postMessage: () => null } } } };
  new Function('window', SOURCE)(window);
  return (window as unknown as { __TAVILON__: Bridge }).__TAVILON__;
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
