import { RadioGroup } from '@ark-ui/react/radio-group';
import {
  ArrowRight, Download, ExternalLink, KeyRound, LogIn, Plane, Play, Server, ShieldCheck, type LucideIcon,
} from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import type { Mode, Snapshot } from '../backend/types';
import { ADMIN_MACHINES_URL, DOWNLOAD_LABEL, DOWNLOAD_URL } from '../backend/urls';
import { openExternal, withBackend } from '../lib/backend';
import { runConfirm, runValue } from '../lib/run';
import { showToast } from '../lib/toast';
import { CommandToType } from '../ui/command';
import { busyButton, Spinner } from '../ui/widgets';

const MODES: { value: Mode; icon: LucideIcon; title: string; desc: string }[] = [
  {
    value: 'client', icon: Plane, title: 'Connect to my gateway',
    desc: 'For the computer you travel with. Its internet traffic leaves through your always-on computer.',
  },
  {
    value: 'host', icon: Server, title: 'Be the gateway',
    desc: 'For the always-on computer at home or in the office. Your other devices route through it.',
  },
];

export function Mark() {
  return (
    <svg className="mark" viewBox="0 0 64 64" aria-hidden>
      <defs>
        <linearGradient id="mark-g" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0" stopColor="#34d399" />
          <stop offset="1" stopColor="#0b8457" />
        </linearGradient>
      </defs>
      <rect width="64" height="64" rx="16" fill="url(#mark-g)" />
      <circle cx="22" cy="40" r="6" fill="#fff" />
      <circle cx="42" cy="24" r="6" fill="#fff" opacity="0.9" />
      <path d="M26 36 L38 28" stroke="#fff" strokeWidth="4" strokeLinecap="round" />
    </svg>
  );
}

// In the order they come.
const SETUP_STEPS = ['install', 'start', 'operator', 'sign-in', 'approval', 'mode'] as const;
export type SetupStep = (typeof SETUP_STEPS)[number];

const signedOut = (snap: Snapshot) =>
  snap.tailscale.backendState === 'NeedsLogin' || snap.tailscale.backendState === 'NoState';

/**
 * The step a computer whose setup gate is closed is on. Tailscale refuses the sign-in itself
 * from an account that is not its operator, so that step comes first.
 */
export function setupStep(snap: Snapshot): SetupStep {
  const t = snap.tailscale;
  if (!t.installed) return 'install';
  if (!t.running) return 'start';
  if (!t.canChange) return 'operator';
  if (signedOut(snap)) return 'sign-in';
  if (t.backendState === 'NeedsMachineAuth') return 'approval';
  return 'mode';
}

/** A shown step's place in this setup: its number, and how many steps there are once known. */
export interface StepCount {
  step: SetupStep;
  n: number;
  total: number | null;
}

// The steps still to come, this one included, or null while the snapshot cannot say them all:
// until Tailscale runs nothing says whether it takes this account's changes, and until the
// sign-in is done nothing says whether an administrator must approve this device. Behind the
// operator step the sign-in and the approval may still come or go, from outside (signed out,
// approved), while it is shown and keeps its label.
function stepsToCome(snap: Snapshot): number | null {
  const t = snap.tailscale;
  if (!t.running || signedOut(snap) || !t.canChange) return null;
  const approval = t.backendState === 'NeedsMachineAuth' ? 1 : 0;
  // With a mode chosen earlier the setup ends once Tailscale is signed in.
  return approval + (snap.mode == null ? 1 : 0);
}

/**
 * The step `snap` shows, counted after `before`, the step shown last in this setup (null at its
 * start). Each step shown takes the next number and keeps its label while it is shown; the total
 * is said only once it is known, so no label says a count that later changes. A step that comes
 * before the one shown (Tailscale signed out or stopped meanwhile) undoes what was done: the
 * setup starts again from it, as it does when the gate opens and closes again.
 */
export function countStep(before: StepCount | null, snap: Snapshot): StepCount {
  const step = setupStep(snap);
  if (before?.step === step) return before;
  const back = before != null && SETUP_STEPS.indexOf(step) < SETUP_STEPS.indexOf(before.step);
  const n = before == null || back ? 1 : before.n + 1;
  const rest = stepsToCome(snap);
  return { step, n, total: rest == null ? null : n - 1 + rest };
}

export function countLabel(c: StepCount): string {
  return c.total == null ? `Step ${c.n}` : `Step ${c.n} of ${c.total}`;
}

function Step(props: { step: string; title: string; children: ReactNode }) {
  return (
    <div className="onboard">
      <Mark />
      <div className="step-label">{props.step}</div>
      <h1 className="page-title" tabIndex={-1}>{props.title}</h1>
      {props.children}
    </div>
  );
}

/**
 * How long "Allow this account" stays busy once the password prompt succeeded, for a snapshot
 * that shows this account as the operator. The core wakes its monitor then, whose next pass
 * reads Tailscale's preferences: a second or two, and on a slow machine with a large tailnet no
 * more than one pass at its slowest (its status and preferences reads stop at 10 s and 8 s).
 */
export const OPERATOR_WAIT_MS = 20_000;
export const OPERATOR_NOT_SHOWN =
  "Tailscale still doesn't list this account as its operator. Try again, or run diagnostics.";

/** The time of the sign-in failure `snap` tells of; null when it tells of none. */
export const signInFailureAt = (snap: Snapshot): number | null => snap.signInFailure?.at ?? null;

/** `label`: the step's place in this setup ("Step 2 of 4"), which the shell view counts. */
export function Onboarding({ snap, label }: { snap: Snapshot; label: string }) {
  const [choice, setChoice] = useState<Mode>('client');
  const [waitingForSignIn, setWaiting] = useState(false);
  // The sign-in failure known when the sign-in began: a later one ends the wait (its toast is
  // the shell view's).
  const [failureBefore, setFailureBefore] = useState<number | null>(null);
  // From the press until the prompt fails, the step changes (the snapshot shows this account as
  // the operator, or Tailscale stopped or signed out meanwhile), or the prompt succeeded and no
  // operator showed within OPERATOR_WAIT_MS: a press meanwhile would open a second password
  // prompt.
  const [allowing, setAllowing] = useState<'asking' | 'waiting' | null>(null);
  const presses = useRef(0);
  const t = snap.tailscale;
  const busy = snap.busy;
  if (allowing && setupStep(snap) !== 'operator') setAllowing(null);
  if (waitingForSignIn && signInFailureAt(snap) !== failureBefore) setWaiting(false);
  useEffect(() => {
    if (allowing !== 'waiting') return undefined;
    const wait = setTimeout(() => {
      setAllowing(null);
      showToast('error', OPERATOR_NOT_SHOWN);
    }, OPERATOR_WAIT_MS);
    return () => clearTimeout(wait);
  }, [allowing]);

  if (!t.installed && snap.platform === 'linux') {
    return (
      <Step step={label} title="Install Tailscale">
        <p className="body">Tavilon uses Tailscale, a well-known encrypted network, to link this computer to your gateway. Nothing is exposed to the internet.</p>
        <p className="note">Tavilon opens Tailscale's download page. Install Tailscale with the steps for your distribution, then come back here.</p>
        <div className="actions">
          <button type="button" className="btn primary"
            onClick={() => void runValue(() => withBackend((b) => b.installTailscale()))}>
            <ExternalLink size={16} aria-hidden /> Open download page
          </button>
        </div>
      </Step>
    );
  }
  if (!t.installed) {
    return (
      <Step step={label} title="Install Tailscale">
        <p className="body">Tavilon uses Tailscale, a well-known encrypted network, to link this computer to your gateway. Nothing is exposed to the internet.</p>
        <p className="note">Tavilon downloads the official installer from tailscale.com and opens it. Follow its steps, then come back here.</p>
        <div className="actions">
          <button type="button" className="btn primary"
            {...busyButton(!!busy, () => void runValue(() => withBackend((b) => b.installTailscale())))}>
            {busy ? <><Spinner /> {busy}</> : <><Download size={16} aria-hidden /> Download and install</>}
          </button>
          <button type="button" className="btn text" onClick={() => openExternal(DOWNLOAD_URL)}>
            Open {DOWNLOAD_LABEL} <ExternalLink size={14} aria-hidden />
          </button>
        </div>
      </Step>
    );
  }
  // Starting it would not help: it runs, and only its answer could not be read.
  if (t.unreadable) {
    return (
      <Step step={label} title="Tailscale is running">
        <p className="body">{t.error}</p>
      </Step>
    );
  }
  if (!t.running) {
    return (
      <Step step={label} title="Start Tailscale">
        <p className="body">Tailscale is installed but not running.</p>
        {t.error && <p className="note">{t.error}</p>}
        <div className="actions">
          <button type="button" className="btn primary"
            onClick={() => void runValue(() => withBackend((b) => b.startTailscale()))}>
            {/* On Linux the button starts Tailscale's service. */}
            <Play size={16} aria-hidden /> {snap.platform === 'linux' ? 'Start Tailscale' : 'Open Tailscale'}
          </button>
        </div>
      </Step>
    );
  }
  if (!t.canChange) {
    return (
      <Step step={label} title="Permission to change Tailscale">
        <p className="body">Tailscale will refuse Tavilon's changes from this account until it is made Tailscale's operator.</p>
        {/* Without the desktop's password prompt no button can do it: the command is typed. */}
        {!snap.desktop.passwordPrompt && snap.desktop.operatorCommand ? (
          <>
            <p className="note">Type this command in a terminal once. Tavilon continues automatically.</p>
            <CommandToType command={snap.desktop.operatorCommand} />
          </>
        ) : (
          <div className="actions">
            <button type="button" className="btn primary"
              {...busyButton(allowing != null, () => {
                const press = ++presses.current;
                setAllowing('asking');
                void runConfirm(() => withBackend((b) => b.allowOperator())).then((ok) => {
                  // An answer to an earlier press, or one the step's change has made old, changes nothing.
                  if (press !== presses.current) return;
                  setAllowing((a) => (a === 'asking' ? (ok ? 'waiting' : null) : a));
                });
              })}>
              {allowing ? <Spinner /> : <KeyRound size={16} aria-hidden />} Allow this account
            </button>
          </div>
        )}
      </Step>
    );
  }
  if (signedOut(snap)) {
    // A sign-in started anywhere (another account's, from Settings) is waited for here too.
    const waiting = waitingForSignIn || snap.signingIn != null;
    const byHand = snap.signingIn?.openByHand ?? null;
    return (
      <Step step={label} title="Sign in">
        <p className="body">
          {waiting
            ? 'Finish signing in in your browser. Tavilon continues automatically.'
            : 'Sign in with the same account on every computer you want to link. Your browser opens the Tailscale sign-in page.'}
        </p>
        {byHand != null && (
          <>
            <p className="note">Tavilon couldn't open your browser. Open this address in it to sign in:</p>
            <CommandToType command={byHand} />
          </>
        )}
        <div className="actions">
          <button type="button" className="btn primary"
            {...busyButton(!!busy, () => {
              setFailureBefore(signInFailureAt(snap));
              setWaiting(true);
              // A refused sign-in opens no page to wait for: its toast says why.
              void runConfirm(() => withBackend((b) => b.signIn(false))).then((ok) => ok || setWaiting(false));
            })}>
            {waiting
              ? <><Spinner /> Waiting for sign-in…</>
              : <><LogIn size={16} aria-hidden /> Sign in with Tailscale</>}
          </button>
          {waiting && byHand == null && t.authUrl != null && (
            <button type="button" className="btn text" onClick={() => openExternal(t.authUrl as string)}>
              Open the sign-in page again
            </button>
          )}
        </div>
      </Step>
    );
  }
  if (t.backendState === 'NeedsMachineAuth') {
    return (
      <Step step={label} title="Waiting for approval">
        <p className="body">
          Your tailnet requires an administrator to approve new devices. Approve “{t.selfName}” in the admin console. Tavilon continues automatically.
        </p>
        <div className="actions">
          <button type="button" className="btn primary" onClick={() => openExternal(ADMIN_MACHINES_URL)}>
            Open admin console <ExternalLink size={16} aria-hidden />
          </button>
        </div>
      </Step>
    );
  }
  return (
    <Step step={label} title="How will you use this computer?">
      <p className="body">You can change this later in Settings.</p>
      <RadioGroup.Root className="mode-choice" value={choice}
        onValueChange={(d) => d.value && setChoice(d.value as Mode)}>
        <RadioGroup.Label className="sr-only">Mode</RadioGroup.Label>
        {MODES.map((m) => (
          <RadioGroup.Item key={m.value} value={m.value} className="mode-option">
            <span className="mode-icon"><m.icon size={20} aria-hidden /></span>
            <span className="mode-text">
              <RadioGroup.ItemText className="mode-title">{m.title}</RadioGroup.ItemText>
              <span className="mode-desc">{m.desc}</span>
            </span>
            <RadioGroup.ItemControl className="radio" />
            <RadioGroup.ItemHiddenInput />
          </RadioGroup.Item>
        ))}
      </RadioGroup.Root>
      <div className="actions">
        <button type="button" className="btn primary"
          onClick={() => void runValue(() => withBackend((b) => b.setMode(choice)))}>
          Continue <ArrowRight size={16} aria-hidden />
        </button>
      </div>
      <p className="footer-line">
        <ShieldCheck size={14} aria-hidden /> Signed in as {t.loginName || t.displayName}
      </p>
    </Step>
  );
}
