import { Switch } from '@ark-ui/react/switch';
import {
  ChevronRight, CircleCheck, CircleX, Info, Laptop, LoaderCircle, Monitor, Server, Smartphone,
  TriangleExclamationPoint, type LucideIcon,
} from 'lucide-react';
import {
  useEffect, useId, useLayoutEffect, useRef, useState, type FocusEventHandler, type ReactNode, type Ref,
} from 'react';
import type { CheckStatus } from '../backend/types';
import { osIconName, selfIconName } from '../lib/format';
import { useAnnounce } from './announce';
import type { ListItem } from './windowed';

export type Look = 'on' | 'busy' | 'warn' | 'fail' | 'off';
export type Tone = 'neutral' | 'ok' | 'info' | 'warn' | 'danger';

const OS_ICONS: Record<string, LucideIcon> = {
  server: Server, phone: Smartphone, monitor: Monitor, laptop: Laptop,
};

/** `self`: the icon of this computer rather than of a peer with that OS. */
export function OsIcon({ os, size = 18, self = false }: {
  os: string | null | undefined; size?: number; self?: boolean;
}) {
  const Icon = OS_ICONS[self ? selfIconName(os) : osIconName(os)];
  return <Icon size={size} aria-hidden />;
}

export function Spinner({ size = 16, label }: { size?: number; label?: string }) {
  return (
    <LoaderCircle
      className="spin" size={size} role={label ? 'img' : undefined}
      aria-label={label} aria-hidden={label ? undefined : true}
    />
  );
}

export const STATUS_LABEL: Record<CheckStatus, string> = {
  pass: 'OK', warn: 'Warning', fail: 'Problem', info: 'Note',
};
const STATUS_ICON: Record<CheckStatus, LucideIcon> = {
  pass: CircleCheck, warn: TriangleExclamationPoint, fail: CircleX, info: Info,
};

export function StatusIcon({ status }: { status: CheckStatus }) {
  const Icon = STATUS_ICON[status];
  return <Icon className="status-icon" data-status={status} size={18} aria-hidden />;
}

export function Badge({ tone = 'neutral', children }: { tone?: Tone; children: ReactNode }) {
  return <span className="badge" data-tone={tone}>{children}</span>;
}

/**
 * What a button that is busy takes: it refuses presses while `busy` but stays focusable (a
 * disabled button drops the focus to the page's body), and says it is busy.
 */
export function busyButton(busy: boolean, press: () => void) {
  return {
    'aria-disabled': busy || undefined, 'aria-busy': busy || undefined,
    onClick: () => { if (!busy) press(); },
  };
}

/** `headingRef`: the title can take the focus from the page (not by Tab), e.g. after a form. */
export function Group(props: {
  title?: string; end?: ReactNode; footer?: ReactNode; children: ReactNode; label?: string;
  headingRef?: Ref<HTMLHeadingElement>;
}) {
  const { title, end, footer, children, headingRef } = props;
  return (
    <section className="group" aria-label={title ?? props.label}>
      {(title || end) && (
        <div className="group-head">
          {title && (
            <h2 className="group-title" ref={headingRef} tabIndex={headingRef ? -1 : undefined}>{title}</h2>
          )}
          {end && <div className="group-end">{end}</div>}
        </div>
      )}
      <div className="group-body">{children}</div>
      {footer && <p className="group-foot">{footer}</p>}
    </section>
  );
}

/**
 * `ref`: the row's element; a row without an action then takes the focus from the page only, as
 * a group named by its label and value and described by its description and `describedBy` (the
 * id of what says more, such as why it cannot be changed). `item`: its place in a windowed list.
 */
export function Row(props: {
  icon?: ReactNode; label: ReactNode; description?: ReactNode; trailing?: ReactNode;
  chevron?: boolean; onPress?: () => void; tone?: 'danger'; status?: string; className?: string;
  end?: ReactNode; ref?: Ref<HTMLElement>; describedBy?: string; item?: ListItem;
}) {
  const { icon, label, description, trailing, chevron, onPress, tone, status, end, ref } = props;
  const hasDesc = description != null && description !== '';
  const id = useId();
  const inner = (
    <>
      {icon && <span className="row-icon">{icon}</span>}
      <span className="row-text">
        <span className="row-label" id={`${id}label`}>{label}</span>
        {hasDesc && <span className="row-desc" id={`${id}desc`}>{description}</span>}
      </span>
      {trailing != null && <span className="row-trail" id={`${id}trail`}>{trailing}</span>}
      {chevron && <ChevronRight className="row-chev" size={16} aria-hidden />}
    </>
  );
  const cls = `row ${props.className ?? ''}`.trim();
  if (onPress) {
    // Named by everything it shows, so the name holds the visible text.
    return (
      <button type="button" className={`${cls} pressable`} data-tone={tone} data-status={status} onClick={onPress}
        ref={ref as Ref<HTMLButtonElement>}>
        {inner}
      </button>
    );
  }
  const ids = (...all: (string | false | undefined)[]) => all.filter(Boolean).join(' ') || undefined;
  const target = ref && {
    role: 'group', tabIndex: -1,
    'aria-labelledby': ids(`${id}label`, trailing != null && `${id}trail`),
    'aria-describedby': ids(hasDesc && `${id}desc`, props.describedBy),
  };
  return (
    <div className={cls} data-tone={tone} data-status={status} ref={ref as Ref<HTMLDivElement>} {...props.item} {...target}>
      {inner}
      {end}
    </div>
  );
}

/** A switch that shows the new value at once and returns to the core's value when refused. */
export function SwitchRow(props: {
  icon: ReactNode; label: string; description: string; checked: boolean;
  onChange: (value: boolean) => Promise<boolean>; disabled?: boolean;
}) {
  const { checked, onChange } = props;
  const [shown, setShown] = useState(checked);
  useEffect(() => setShown(checked), [checked]);
  return (
    <div className="row switch-row">
      <span className="row-icon">{props.icon}</span>
      <Switch.Root
        className="switch" checked={shown} disabled={props.disabled}
        onCheckedChange={async ({ checked: next }) => {
          const before = checked;
          setShown(next);
          if (!(await onChange(next))) setShown(before);
        }}
      >
        <span className="row-text">
          <Switch.Label className="row-label">{props.label}</Switch.Label>
          <span className="row-desc">{props.description}</span>
        </span>
        <Switch.Control className="switch-control">
          <Switch.Thumb className="switch-thumb" />
        </Switch.Control>
        <Switch.HiddenInput role="switch" />
      </Switch.Root>
    </div>
  );
}

/**
 * The one part of a view that scrolls. WebKitGTK makes no scroller a tab stop of its own (as
 * Chromium does), so it is one here, with a name: a keyboard user reaches it and scrolls it.
 */
export function Page({ label, children, onFocus }: {
  label: string; children: ReactNode; onFocus?: FocusEventHandler;
}) {
  return <div className="page" role="region" aria-label={label} tabIndex={0} onFocus={onFocus}>{children}</div>;
}

/** The main actions, under the scrolling page; toasts rise above it. */
export function ActionBar({ children, onFocus }: { children: ReactNode; onFocus?: FocusEventHandler }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const bar = ref.current;
    if (!bar) return undefined;
    const root = document.documentElement;
    const keep = () => root.style.setProperty('--action-bar-space', `${bar.offsetHeight}px`);
    keep();
    const watch = new ResizeObserver(keep);
    watch.observe(bar);
    return () => {
      watch.disconnect();
      root.style.removeProperty('--action-bar-space');
    };
  }, []);
  return <div className="action-bar" ref={ref} onFocus={onFocus}>{children}</div>;
}

/**
 * `ref`: the notice takes the focus from the page (not by Tab), named by its title and described
 * by its body, where it says why a control went. `bodyId`: its body's id, for what it explains.
 */
export function Notice(props: {
  tone: 'info' | 'warn' | 'danger'; title: string; body?: ReactNode; action?: ReactNode;
  ref?: Ref<HTMLDivElement>; bodyId?: string;
}) {
  const Icon = props.tone === 'info' ? Info : TriangleExclamationPoint;
  const id = useId();
  const bodyId = props.bodyId ?? `${id}body`;
  const target = props.ref && {
    tabIndex: -1, 'aria-labelledby': `${id}title`, 'aria-describedby': props.body != null ? bodyId : undefined,
  };
  return (
    <div className="notice" data-tone={props.tone} role={props.tone === 'danger' ? 'alert' : 'status'}
      ref={props.ref} {...target}>
      <Icon size={18} aria-hidden className="notice-icon" />
      <div className="notice-text">
        <div className="notice-title" id={`${id}title`}>{props.title}</div>
        {props.body != null && <div className="notice-body" id={bodyId}>{props.body}</div>}
      </div>
      {props.action}
    </div>
  );
}

export function Metric(props: { label: string; value: string; unit?: string; sub?: string; featured?: boolean }) {
  return (
    <div className="metric" data-featured={props.featured ? '' : undefined}>
      <div className="metric-label">{props.label}</div>
      <div className="metric-value">
        {props.value}
        {props.unit && <span className="metric-unit">{props.unit}</span>}
      </div>
      {props.sub && <div className="metric-sub">{props.sub}</div>}
    </div>
  );
}

export function PathLine(props: {
  look: Look; from: { name: string; sub?: string; os: string }; to: { name: string; sub?: string; os: string };
}) {
  const { look, from, to } = props;
  return (
    <div className="path" data-look={look}>
      <div className="path-end">
        <OsIcon os={from.os} self />
        <div>
          <div className="path-name">{from.name}</div>
          {from.sub && <div className="path-sub">{from.sub}</div>}
        </div>
      </div>
      <div className="path-line" aria-hidden><span className="path-glow" /></div>
      <div className="path-end to">
        <div>
          <div className="path-name">{to.name}</div>
          {to.sub && <div className="path-sub">{to.sub}</div>}
        </div>
        <OsIcon os={to.os} />
      </div>
    </div>
  );
}

const ARC: Record<Look, number> = { on: 0.8, busy: 0.22, warn: 0.4, fail: 0.4, off: 0 };
const R = 86;
const CIRC = 2 * Math.PI * R;

export function Orb({ look, glyph }: { look: Look; glyph?: LucideIcon }) {
  const Glyph = glyph;
  const frac = ARC[look];
  return (
    <div className="orb" data-look={look} aria-hidden>
      <svg viewBox="0 0 200 200" className="orb-ring">
        <defs>
          <linearGradient id="orb-arc" x1="0" y1="0" x2="1" y2="1">
            <stop offset="0" className="orb-stop-a" />
            <stop offset="1" className="orb-stop-b" />
          </linearGradient>
        </defs>
        <circle cx="100" cy="100" r={R} className="orb-track" />
        {/* A zero-length arc would still paint its round caps as a dot. */}
        {frac > 0 && (
          <circle
            cx="100" cy="100" r={R} className="orb-arc" stroke="url(#orb-arc)"
            strokeDasharray={`${frac * CIRC} ${CIRC}`} transform="rotate(-90 100 100)"
          />
        )}
        {look === 'on' && (
          <circle className="orb-knob" r="6" cx={100 + R * Math.sin((198 * Math.PI) / 180)}
            cy={100 - R * Math.cos((198 * Math.PI) / 180)} />
        )}
      </svg>
      <div className="orb-sphere">
        <div className="orb-sheen" />
        {Glyph && <Glyph size={30} strokeWidth={1.75} className="orb-glyph" />}
      </div>
    </div>
  );
}

export function Hero(props: { look: Look; glyph?: LucideIcon; title: string; sentence?: string | null; children?: ReactNode }) {
  useAnnounce(props.sentence ? `${props.title}. ${props.sentence}` : props.title);
  return (
    <div className="hero">
      <Orb look={props.look} glyph={props.glyph} />
      <h1 className="hero-title" data-look={props.look} tabIndex={-1}>{props.title}</h1>
      <p className="hero-sentence">{props.sentence ?? ''}</p>
      {props.children}
    </div>
  );
}

export function PageHead(props: { title: string; sub?: ReactNode; end?: ReactNode }) {
  return (
    <div className="page-head">
      <div>
        <h1 className="page-title" tabIndex={-1}>{props.title}</h1>
        {props.sub !== undefined && <p className="page-sub">{props.sub}</p>}
      </div>
      {props.end}
    </div>
  );
}
