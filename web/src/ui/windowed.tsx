import { useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactElement } from 'react';

// A row's height until the first rows are drawn; then the mean of those. It stays that way
// (until the width changes): a guess that followed every row learnt would move every row not
// drawn at each step, and the view would never settle.
const FIRST_GUESS = 72;
// Changes to draw at once, one after another, before the rest waits for the next task.
const AT_ONCE = 8;
// Rows drawn beyond each edge of the view, as a share of its height.
const BEYOND = 0.5;

/** The part of the list the view shows, from the list's top. */
interface View { top: number; bottom: number }

/** The index of the row at `y`, from the rows' tops `at` (one more than there are rows). */
function rowAt(at: Float64Array, y: number): number {
  let lo = 0;
  let hi = at.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (at[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

function rangeOf(at: Float64Array, v: View): [number, number] {
  if (at.length < 2) return [0, -1];
  const beyond = (v.bottom - v.top) * BEYOND;
  return [rowAt(at, v.top - beyond), rowAt(at, v.bottom + beyond)];
}

function scrollerOf(el: Element): HTMLElement {
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (/(auto|scroll)/.test(getComputedStyle(p).overflowY)) return p;
  }
  return document.scrollingElement as HTMLElement;
}

/**
 * What makes a row's element an item of its windowed list: a screen reader then tells its place
 * in the whole list, and the list's size, rather than among the few rows drawn.
 */
export interface ListItem { role: 'listitem'; 'aria-posinset': number; 'aria-setsize': number }
export const listItem = (index: number, size: number): ListItem =>
  ({ role: 'listitem', 'aria-posinset': index + 1, 'aria-setsize': size });

/**
 * A long list drawn as far as it can be seen: the rows in its scroller's view and half a view
 * beyond each edge; the first and the last row, so that Tab and Shift+Tab from outside enter it
 * at its ends; and each `pinned` row with its neighbours (the row that holds the focus, or whose
 * menu or dialog is open), so that Tab goes on to the next row and a row that leaves has the one
 * that takes its place beside it. Empty blocks of their height stand for the rows not drawn.
 * `row(i)` is the i-th row: one element, keyed by `keys[i]`, that carries
 * `listItem(i, keys.length)`. `label` names the list.
 */
export function Windowed({ keys, pinned, row, label }: {
  keys: readonly string[]; pinned: readonly (string | null | undefined)[]; row: (index: number) => ReactElement;
  label: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const guess = useRef<number | null>(null);
  const [learnt, setLearnt] = useState(0);
  const [view, setView] = useState<View>(() => ({ top: 0, bottom: typeof window === 'undefined' ? 800 : window.innerHeight }));
  const index = useMemo(() => new Map(keys.map((k, i) => [k, i])), [keys]);
  // The rows' tops; `learnt` counts the changes to the heights kept.
  const at = useMemo(() => {
    const other = guess.current ?? FIRST_GUESS;
    const tops = new Float64Array(keys.length + 1);
    for (let i = 0; i < keys.length; i++) tops[i + 1] = tops[i] + (heights.current.get(keys[i]) ?? other);
    return tops;
  }, [keys, learnt]);

  const n = keys.length;
  // Where a pinned row that left was: the row that takes its place is drawn there.
  const left = useRef(new Map<string, number>());
  const [first, last] = rangeOf(at, view);
  const drawn = new Set<number>();
  for (let i = first; i <= last; i++) drawn.add(i);
  if (n) drawn.add(0).add(n - 1);
  for (const k of pinned) {
    const i = k == null ? undefined : index.get(k) ?? left.current.get(k);
    if (i == null) continue;
    for (const j of [i - 1, i, i + 1]) if (j >= 0 && j < n) drawn.add(j);
  }
  const order = [...drawn].sort((a, b) => a - b);
  const children: ReactElement[] = [];
  let next = 0;
  const gap = (to: number) => (
    <div key={`gap${children.length}`} className="win-gap" style={{ height: at[to] - at[next] }} />
  );
  for (const i of order) {
    if (i > next) children.push(gap(i));
    children.push(row(i));
    next = i + 1;
  }
  if (next < n) children.push(gap(n));

  // What the last commit drew, for the measuring that follows it.
  const latest = useRef({ at, keys: [] as string[] });
  // The row at the view's top and how far below the top it was, before a change.
  const anchor = useRef<{ key: string; below: number } | null>(null);
  const width = useRef(0);

  const geometry = () => {
    const el = box.current as HTMLDivElement;
    const scroller = scrollerOf(el);
    const frame = scroller === document.scrollingElement
      ? { top: 0, height: window.innerHeight } : { top: scroller.getBoundingClientRect().top, height: scroller.clientHeight };
    const top = frame.top - el.getBoundingClientRect().top;
    return { el, scroller, frame, view: { top, bottom: top + frame.height } };
  };
  const drawnRows = (el: HTMLElement) => {
    const rows = new Map<string, Element>();
    let k = 0;
    for (const child of el.children) {
      if (!child.classList.contains('win-gap')) rows.set(latest.current.keys[k++], child);
    }
    return rows;
  };
  const follow = (v: View) => setView((old) => {
    const [a, b] = rangeOf(latest.current.at, old);
    const [c, d] = rangeOf(latest.current.at, v);
    return a === c && b === d ? old : v;
  });
  // The first row the view shows, once the list's top has scrolled out of it.
  const keepAnchor = (el: HTMLElement, frame: { top: number; height: number }, rows: Map<string, Element>) => {
    anchor.current = null;
    if (el.getBoundingClientRect().top >= frame.top) return;
    for (const [key, r] of rows) {
      const { top, bottom } = r.getBoundingClientRect();
      if (bottom > frame.top && top < frame.top + frame.height) {
        anchor.current = { key, below: top - frame.top };
        return;
      }
    }
  };

  // After each change: the row the user was looking at stays where it was (heights learnt and
  // rows drawn in place of their blocks move what follows them), the heights of the rows drawn
  // are learnt, and the rows the view now shows are drawn.
  const runs = useRef(0);
  const settle = () => {
    if (!box.current) return;
    // A change drawn makes another (rows drawn are measured, which draws more): a chain of them
    // longer than a few goes on in the next task rather than within this one.
    if (runs.current === 0) queueMicrotask(() => { runs.current = 0; });
    if (++runs.current > AT_ONCE) {
      if (runs.current === AT_ONCE + 1) setTimeout(settle);
      return;
    }
    const { el, scroller, frame } = geometry();
    const rows = drawnRows(el);
    const a = anchor.current && rows.get(anchor.current.key);
    if (a && anchor.current) {
      const moved = a.getBoundingClientRect().top - frame.top - anchor.current.below;
      if (Math.abs(moved) >= 1) scroller.scrollTop += moved;
    }
    let changed = false;
    let sum = 0;
    for (const [key, r] of rows) {
      const h = r.getBoundingClientRect().height;
      sum += h;
      const known = heights.current.get(key);
      if (known === undefined || Math.abs(known - h) > 0.5) {
        heights.current.set(key, h);
        changed = true;
      }
    }
    if (guess.current == null && rows.size) guess.current = sum / rows.size;
    if (changed) setLearnt((x) => x + 1);
    follow(geometry().view);
    keepAnchor(el, frame, rows);
  };

  useLayoutEffect(() => {
    latest.current = { at, keys: order.map((i) => keys[i]) };
    for (const k of pinned) {
      const i = k == null ? undefined : index.get(k);
      if (k != null && i != null) left.current.set(k, i);
    }
    settle();
  });

  useEffect(() => {
    const { el, scroller } = geometry();
    const target: EventTarget = scroller === document.scrollingElement ? window : scroller;
    const onScroll = () => {
      const g = geometry();
      keepAnchor(g.el, g.frame, drawnRows(g.el));
      follow(g.view);
    };
    target.addEventListener('scroll', onScroll, { passive: true });
    // A new width wraps the rows anew: the heights learnt no longer hold.
    width.current = el.getBoundingClientRect().width;
    const watch = new ResizeObserver(() => {
      const w = el.getBoundingClientRect().width;
      if (w !== width.current) {
        width.current = w;
        heights.current.clear();
        guess.current = null;
      }
      settle();
    });
    watch.observe(el);
    if (scroller !== document.scrollingElement) watch.observe(scroller);
    return () => {
      target.removeEventListener('scroll', onScroll);
      watch.disconnect();
    };
    // Once: what it reads, it reads through refs.
  }, []);

  return <div className="windowed" role="list" aria-label={label} ref={box}>{children}</div>;
}
