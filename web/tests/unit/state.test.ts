import { describe, expect, it } from 'vitest';
import { sampleSnapshot } from '../../src/backend/mock';
import type { Backend } from '../../src/backend/commands';
import type { Snapshot } from '../../src/backend/types';
import { type Seen, whileShown } from '../../src/lib/seen';
import { followSnapshot } from '../../src/lib/state';

function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function fakeBackend() {
  const reply = deferred<Snapshot>();
  const order: string[] = [];
  let listener: ((s: Snapshot) => void) | undefined;
  const backend = {
    async onSnapshot(cb: (s: Snapshot) => void) {
      order.push('subscribe');
      listener = cb;
      return () => { order.push('unsubscribe'); listener = undefined; };
    },
    getSnapshot() {
      order.push('get');
      return reply.promise;
    },
  } as unknown as Backend;
  return { backend, reply, order, emit: (s: Snapshot) => listener?.(s) };
}

const snap = (updatedAt: number): Snapshot => ({ ...sampleSnapshot(0, 'linux'), updatedAt });
const flush = () => new Promise((r) => setTimeout(r, 0));

describe('followSnapshot', () => {
  it('subscribes before asking, and takes the reply when no event came first', async () => {
    const f = fakeBackend();
    const seen: number[] = [];
    followSnapshot(Promise.resolve(f.backend), (s) => seen.push(s.updatedAt));
    await flush();
    expect(f.order).toEqual(['subscribe', 'get']);
    f.reply.resolve(snap(1));
    await flush();
    f.emit(snap(2));
    expect(seen).toEqual([1, 2]);
  });

  it('discards a reply that arrives after an event', async () => {
    const f = fakeBackend();
    const seen: number[] = [];
    followSnapshot(Promise.resolve(f.backend), (s) => seen.push(s.updatedAt));
    await flush();
    f.emit(snap(5));
    f.reply.resolve(snap(1));
    await flush();
    expect(seen).toEqual([5]);
  });

  it('shows nothing for a failed first read and waits for the first event', async () => {
    const f = fakeBackend();
    const seen: number[] = [];
    followSnapshot(Promise.resolve(f.backend), (s) => seen.push(s.updatedAt));
    await flush();
    f.reply.reject('state for field `engine` is not registered');
    await flush();
    expect(seen).toEqual([]);
    f.emit(snap(9));
    expect(seen).toEqual([9]);
  });

  it('ignores everything after clean-up and unsubscribes', async () => {
    const f = fakeBackend();
    const seen: number[] = [];
    const stop = followSnapshot(Promise.resolve(f.backend), (s) => seen.push(s.updatedAt));
    await flush();
    stop();
    f.reply.resolve(snap(1));
    await flush();
    f.emit(snap(2));
    expect(seen).toEqual([]);
    expect(f.order).toContain('unsubscribe');
  });

  it("tells what the core says of its database once: the start's notices, a trouble as it begins", async () => {
    const f = fakeBackend();
    const told: string[] = [];
    const withStore = (at: number, trouble: string | null, notices: string[] = []): Snapshot =>
      ({ ...snap(at), store: { trouble, notices } });
    followSnapshot(Promise.resolve(f.backend), () => {}, (t) => told.push(t));
    await flush();
    f.reply.resolve(withStore(1, null, ['The activity log was kept aside.']));
    await flush();
    f.emit(withStore(2, null, ['The activity log was kept aside.']));
    f.emit(withStore(3, "Tavilon can't save changes: the disk is full."));
    f.emit(withStore(4, "Tavilon can't save changes: the disk is full."));
    f.emit(withStore(5, null));
    f.emit(withStore(6, "Tavilon can't save changes: the disk is full."));
    expect(told).toEqual(['The activity log was kept aside.', "Tavilon can't save changes: the disk is full.",
      "Tavilon can't save changes: the disk is full."]);
  });
});

describe('whileShown', () => {
  function fakeSeen() {
    let shown = true;
    const listeners = new Set<() => void>();
    const seen: Seen = {
      shown: () => shown,
      onChange(l) {
        listeners.add(l);
        return () => listeners.delete(l);
      },
    };
    return { seen, listeners, set(s: boolean) { shown = s; listeners.forEach((l) => l()); } };
  }

  it('hands each value over while shown; hidden, keeps only the latest and hands it over once shown', () => {
    const page = fakeSeen();
    const got: number[] = [];
    const gate = whileShown(page.seen, (v: number) => got.push(v));
    gate.give(1);
    page.set(false);
    gate.give(2);
    gate.give(3);
    expect(got).toEqual([1]);
    page.set(true);
    expect(got).toEqual([1, 3]);
    // Shown again with nothing new: nothing handed over twice.
    page.set(false);
    page.set(true);
    gate.give(4);
    expect(got).toEqual([1, 3, 4]);
  });

  it('hands nothing over after clean-up, and stops listening', () => {
    const page = fakeSeen();
    const got: number[] = [];
    const gate = whileShown(page.seen, (v: number) => got.push(v));
    page.set(false);
    gate.give(1);
    gate.stop();
    page.set(true);
    expect(got).toEqual([]);
    expect(page.listeners.size).toBe(0);
  });
});
