import { useMemo, useRef, type FocusEvent, type RefObject } from 'react';

/**
 * The page's one rule for the keyboard focus: when what holds it goes away, is disabled or is
 * hidden, the focus goes to a named successor, never to the page's body, so the next Tab goes on
 * from there and a screen reader says where the user is. In order:
 * - back to what opened the dialog or menu that held it, while that still stands;
 * - else, where the part of the page it was in still stands (a row whose button went), the
 *   part's first control;
 * - else the successor that part names (`useSuccessor`);
 * - else the control that takes its place: the first control after it among its neighbours,
 *   else the nearest before it, within its card, bar or view;
 * - else the heading of the view shown, waited for while the view loads.
 * A view that appears in place of another (a setup step, the tabs, a view the tray opens) puts
 * the focus on its heading (`focusViewHeading`), also from a control that stays (a tab).
 * What the user left for the page's background with the pointer, while it was still shown, is
 * theirs no more: the focus stays where they put it.
 */

/** Where a part of the page was taken out: between `before` and `after` in `parent`. */
export interface Place {
  parent: Node;
  before: Node | null;
  after: Node | null;
}

type Pick = (place: Place | null) => HTMLElement | null | undefined;

interface Scope {
  pick?: Pick;
  /** The element the part stands for (a row whose menu is drawn elsewhere). */
  root: Element | null;
}

interface Held {
  el: Element;
  scope: Scope | null;
  /** What had the focus before it went into the dialog or menu that holds it. */
  opener: Held | null;
}

// A page has one focus, so one record of it: what holds it, the part of the page each focus
// event passed through, and where each removed element was.
const claims = new WeakMap<Event, Scope>();
const places = new WeakMap<Node, Place>();
let held: Held | null = null;
let awaitingHeading = false;

const LAYER = '[role="dialog"], [role="alertdialog"], [role="menu"], [role="listbox"]';
// Where the search for a neighbour stops: a card, a bar, a view. A view that takes the place of
// another hands the focus to its heading instead.
const BOUNDARY = '.group, .page, .action-bar, [role="dialog"], [role="alertdialog"]';
const VIEWS = 'main, .panel';
const CONTROL = 'button, input, select, textarea, a[href], [tabindex]';

// Drawn and enabled. (What an open dialog hides stays so: the dialog gives the focus back.)
function shown(el: Element): boolean {
  return el.isConnected && !el.matches(':disabled') && !el.closest('[hidden]') && el.getClientRects().length > 0;
}

const usable = (el: Element | null | undefined): el is HTMLElement =>
  el instanceof HTMLElement && shown(el) && !el.closest('[inert]');

/** The first of `els` that can take the focus. */
export const firstUsable = (...els: (Element | null | undefined)[]): HTMLElement | null =>
  els.find(usable) ?? null;

// A scroller is a tab stop of its own, but no successor: it says nothing of where the user was.
const tabbable = (el: Element) => usable(el) && el.tabIndex >= 0 && !el.matches('.page');

function firstControl(node: Node): HTMLElement | null {
  if (!(node instanceof Element)) return null;
  if (tabbable(node)) return node as HTMLElement;
  return [...node.querySelectorAll(CONTROL)].find(tabbable) as HTMLElement | undefined ?? null;
}

/** The root of the detached tree that holds `node`, with the place it was taken from. */
function placeOf(node: Node): Place | null {
  if (node.isConnected) {
    return node.parentNode ? { parent: node.parentNode, before: node.previousSibling, after: node.nextSibling } : null;
  }
  let top = node;
  while (top.parentNode) top = top.parentNode;
  return places.get(top) ?? null;
}

// A sibling that was taken out too stands for the one beside it.
function standing(node: Node | null, side: 'before' | 'after'): Node | null {
  let n = node;
  for (let i = 0; n && !n.isConnected && i < 1000; i++) n = places.get(n)?.[side] ?? null;
  return n;
}

/**
 * The control that takes the place of what was taken out at `place`: the first control after
 * it among its neighbours, else the nearest one before it, looking one level further out at a
 * time as far as the card, bar or view it was in.
 */
export function nearby(place: Place | null): HTMLElement | null {
  let at = place;
  while (at && at.parent.isConnected && at.parent instanceof Element && at.parent.closest('main')
    && !at.parent.matches(VIEWS)) {
    for (let n = standing(at.after, 'after'); n; n = standing(n.nextSibling, 'after')) {
      const c = firstControl(n);
      if (c) return c;
    }
    for (let n = standing(at.before, 'before'); n; n = standing(n.previousSibling, 'before')) {
      const c = firstControl(n);
      if (c) return c;
    }
    if (at.parent.matches(BOUNDARY)) return null;
    at = placeOf(at.parent);
  }
  return null;
}

/** The heading of the view shown, if it is there yet. */
function viewHeading(): HTMLElement | null {
  return [...document.querySelectorAll('main h1')].find(usable) as HTMLElement | undefined ?? null;
}

function focus(el: HTMLElement): boolean {
  el.focus();
  return document.activeElement === el;
}

/** Puts the focus on the heading of the view shown, now or as soon as it is drawn. */
export function focusViewHeading(): void {
  const h = viewHeading();
  awaitingHeading = !(h && focus(h));
}

const gone = (el: Element) => !shown(el);

function handOver(from: Held): void {
  let h = from;
  while (gone(h.el) && h.opener) h = h.opener;
  if (!gone(h.el) && focus(h.el as HTMLElement)) return;
  const anchor = h.scope?.root ?? h.el;
  const place = placeOf(anchor);
  if (!gone(anchor)) {
    const inside = firstControl(anchor);
    if (inside && focus(inside)) return;
  }
  const named = h.scope?.pick ? h.scope.pick(place) : nearby(place);
  if (usable(named) && focus(named)) return;
  focusViewHeading();
}

function settle(records: MutationRecord[]): void {
  for (const r of records) {
    r.removedNodes.forEach((n) => places.set(n, { parent: r.target, before: r.previousSibling, after: r.nextSibling }));
  }
  const active = document.activeElement;
  const onBody = active == null || active === document.body;
  if (held && gone(held.el) && (onBody || active === held.el)) {
    const from = held;
    held = null;
    handOver(from);
  } else if (awaitingHeading) {
    // Nothing has moved the focus since the view was asked for (that ends the wait).
    const h = viewHeading();
    if (h && focus(h)) awaitingHeading = false;
  }
}

function onFocusIn(e: Event): void {
  const el = e.target as Element;
  const layer = el.closest(LAYER);
  const before = held;
  const opener = !layer || !before ? null : layer.contains(before.el) ? before.opener : before;
  held = { el, scope: claims.get(e) ?? null, opener };
  awaitingHeading = false;
}

// A press of the pointer moves the focus as the user means it to, for the rest of its task: onto
// the page's background when nothing there takes it. What they left that way, while it is still
// shown, is theirs no more, and the focus stays where they put it. (Whatever else takes the focus
// from an element, a dialog that closes or the element going, is no such case.)
let pressing = false;

function onPointerDown(): void {
  pressing = true;
  setTimeout(() => { pressing = false; });
}

function onFocusOut(e: globalThis.FocusEvent): void {
  const el = e.target as Element;
  if (!pressing || e.relatedTarget != null || held?.el !== el || gone(el)) return;
  held = null;
  awaitingHeading = false;
}

/** Starts the rule; once, for the life of the page. Returns the clean-up. */
export function keepFocus(): () => void {
  document.addEventListener('focusin', onFocusIn);
  document.addEventListener('focusout', onFocusOut);
  document.addEventListener('pointerdown', onPointerDown, true);
  const watch = new MutationObserver(settle);
  watch.observe(document.body, {
    subtree: true, childList: true, attributes: true, attributeFilter: ['disabled', 'hidden', 'inert'],
  });
  return () => {
    document.removeEventListener('focusin', onFocusIn);
    document.removeEventListener('focusout', onFocusOut);
    document.removeEventListener('pointerdown', onPointerDown, true);
    watch.disconnect();
    held = null;
    awaitingHeading = false;
  };
}

/**
 * Props for the elements of a part of the page that names where its focus goes when what holds
 * it goes: `pick` is given the place the part was taken from (see `nearby`). A dialog or menu
 * the part draws elsewhere belongs to it too (React hands their focus events up its tree). The
 * innermost part that names one is asked.
 */
export function useSuccessor(pick: Pick, root?: RefObject<Element | null>): { onFocus: (e: FocusEvent) => void } {
  const latest = useRef({ pick, root });
  latest.current = { pick, root };
  return useMemo(() => ({
    onFocus: (e: FocusEvent) => {
      if (claims.has(e.nativeEvent)) return;
      claims.set(e.nativeEvent, {
        pick: (place) => latest.current.pick(place),
        root: latest.current.root?.current ?? null,
      });
    },
  }), []);
}
