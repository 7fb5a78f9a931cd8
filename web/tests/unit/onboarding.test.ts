import { describe, expect, it } from 'vitest';
import { scenarioSnapshot } from '../../src/backend/mock';
import type { Mode, Snapshot } from '../../src/backend/types';
import { gateClosed, gateSnapshot } from '../../src/views/App';
import {
  countLabel, countStep, setupStep, type SetupStep, type StepCount,
} from '../../src/views/Onboarding';

describe('setup steps', () => {
  it.each<[string, SetupStep]>([
    ['no-tailscale', 'install'], ['not-running', 'start'], ['needs-login', 'sign-in'],
    ['not-operator', 'operator'], ['no-password-prompt', 'operator'], ['onboarding', 'mode'],
  ])('scenario %s is on the %s step', (scenario, step) => {
    expect(setupStep(scenarioSnapshot(scenario, 0, 'linux'))).toBe(step);
  });

  // Tailscale refuses even the sign-in from an account that is not its operator.
  it.each(['NeedsLogin', 'NoState', 'NeedsMachineAuth', 'Running'])(
    'asks for the operator first, the backend %s', (backendState) => {
      const s = scenarioSnapshot('not-operator', 0, 'linux');
      s.tailscale.backendState = backendState;
      expect(setupStep(s)).toBe('operator');
    });

  // A setup as a user goes through it: the facts of the computer at the start, then the step
  // shown done each time, the snapshots as the core publishes them (before Tailscale runs it
  // says nothing of the backend or of the operator) → the label of each step in the order shown.
  type World = {
    installed: boolean; running: boolean; signedIn: boolean; approved: boolean; mayChange: boolean;
    mode?: Mode;
  };
  const snapshotOf = (w: World): Snapshot => {
    const s = scenarioSnapshot('onboarding', 0, 'linux');
    s.mode = w.mode ?? null;
    const running = w.installed && w.running;
    s.tailscale = {
      ...s.tailscale, installed: w.installed, running,
      backendState: !running ? '' : !w.signedIn ? 'NeedsLogin' : !w.approved ? 'NeedsMachineAuth' : 'Running',
      canChange: running ? w.mayChange : true,
    };
    return s;
  };
  const DONE: Record<SetupStep, keyof World> = {
    install: 'installed', start: 'running', operator: 'mayChange', 'sign-in': 'signedIn',
    approval: 'approved', mode: 'mode',
  };
  const labelsShown = (start: World): string[] => {
    const w = { ...start };
    const labels: string[] = [];
    let count: StepCount | null = null;
    for (let snap = snapshotOf(w); gateClosed(snap); snap = snapshotOf(w)) {
      count = countStep(count, snap);
      labels.push(countLabel(count));
      const done = DONE[count.step];
      if (done === 'mode') w.mode = 'client';
      else w[done] = true;
    }
    return labels;
  };
  const T = true;
  const F = false;
  it.each<[boolean, boolean, boolean, boolean, boolean, Mode | undefined, string[]]>([
    [T, T, T, T, T, undefined, ['Step 1 of 1']],
    // Signed in, not the operator: Tailscale may yet be signed out behind the operator step.
    [T, T, T, T, F, undefined, ['Step 1', 'Step 2 of 2']],
    [T, T, T, F, T, undefined, ['Step 1 of 2', 'Step 2 of 2']],
    // Awaiting approval, not yet the operator: the approval may come first, from outside.
    [T, T, T, F, F, undefined, ['Step 1', 'Step 2 of 3', 'Step 3 of 3']],
    [T, T, F, T, T, undefined, ['Step 1', 'Step 2 of 2']],
    // An account Tailscale refuses: made its operator first, then signed in.
    [T, T, F, T, F, undefined, ['Step 1', 'Step 2', 'Step 3 of 3']],
    [T, T, F, F, F, undefined, ['Step 1', 'Step 2', 'Step 3 of 4', 'Step 4 of 4']],
    [T, T, F, F, T, undefined, ['Step 1', 'Step 2 of 3', 'Step 3 of 3']],
    [T, F, T, T, T, undefined, ['Step 1', 'Step 2 of 2']],
    // Its service stopped too: the count waits for Tailscale to run.
    [T, F, F, T, F, undefined, ['Step 1', 'Step 2', 'Step 3', 'Step 4 of 4']],
    [F, T, F, T, T, undefined, ['Step 1', 'Step 2', 'Step 3 of 3']],
    [F, F, F, F, F, undefined, ['Step 1', 'Step 2', 'Step 3', 'Step 4', 'Step 5 of 6', 'Step 6 of 6']],
    // Set up earlier and signed out since: the setup ends with the sign-in.
    [T, T, F, T, T, 'client', ['Step 1']],
    [T, T, F, T, F, 'client', ['Step 1', 'Step 2']],
    [T, T, F, F, T, 'host', ['Step 1', 'Step 2 of 2']],
  ])('installed %s, running %s, signed in %s, approved %s, may change %s, mode %s: %j',
    (installed, running, signedIn, approved, mayChange, mode, labels) => {
      const shown = labelsShown({ installed, running, signedIn, approved, mayChange, mode });
      expect(shown).toEqual(labels);
      // Each step its own number, and a total once said is the number of steps shown.
      shown.forEach((label, i) => {
        const [, n, total] = /^Step (\d+)(?: of (\d+))?$/.exec(label) ?? [];
        expect(Number(n)).toBe(i + 1);
        if (total) expect(Number(total)).toBe(shown.length);
      });
    });

  // Something changes beside the step shown: the facts at the start, then each change in turn
  // (a step done by the user is the step shown, as above).
  type Change = Partial<World> | 'step';
  const labelsAlong = (start: World, changes: Change[]): string[] => {
    let w = { ...start };
    const labels: string[] = [];
    let count: StepCount | null = null;
    for (const c of [null, ...changes]) {
      if (c === 'step' && count) {
        const done = DONE[count.step];
        w = done === 'mode' ? { ...w, mode: 'client' } : { ...w, [done]: true };
      } else if (c && c !== 'step') {
        w = { ...w, ...c };
      }
      const snap = snapshotOf(w);
      const next: StepCount | null = gateClosed(snap) ? countStep(count, snap) : null;
      if (next && next !== count) labels.push(countLabel(next));
      count = next;
    }
    return labels;
  };
  it.each<[string, World, Change[], string[]]>([
    ['the operator command typed in a terminal while an approval is awaited',
      { installed: T, running: T, signedIn: T, approved: F, mayChange: F }, [{ mayChange: T }, 'step', 'step'],
      ['Step 1', 'Step 2 of 3', 'Step 3 of 3']],
    ['approved by an administrator while the operator step is shown',
      { installed: T, running: T, signedIn: T, approved: F, mayChange: F }, [{ approved: T }, 'step', 'step'],
      ['Step 1', 'Step 2 of 2']],
    // The setup said it was one step; the sign-out begins another.
    ['signed out at the mode step',
      { installed: T, running: T, signedIn: T, approved: T, mayChange: T }, [{ signedIn: F }, 'step', 'step'],
      ['Step 1 of 1', 'Step 1', 'Step 2 of 2']],
    ['Tailscale stopped at the sign-in step',
      { installed: T, running: T, signedIn: F, approved: T, mayChange: T }, [{ running: F }, 'step', 'step', 'step'],
      ['Step 1', 'Step 1', 'Step 2', 'Step 3 of 3']],
    // The operator step said no total: each of these adds a step behind it.
    ['signed out while the operator step is shown',
      { installed: T, running: T, signedIn: T, approved: T, mayChange: F }, [{ signedIn: F }, 'step', 'step'],
      ['Step 1', 'Step 2', 'Step 3 of 3']],
    ['an approval asked for while the operator step is shown',
      { installed: T, running: T, signedIn: T, approved: T, mayChange: F }, [{ approved: F }, 'step', 'step', 'step'],
      ['Step 1', 'Step 2 of 3', 'Step 3 of 3']],
    ['made the operator in a terminal before the button is pressed',
      { installed: T, running: T, signedIn: F, approved: T, mayChange: F }, [{ mayChange: T }, 'step', 'step'],
      ['Step 1', 'Step 2', 'Step 3 of 3']],
  ])('%s: %j', (_name, start, changes, labels) => {
    expect(labelsAlong(start, changes)).toEqual(labels);
  });

  it("keeps a step's label while it is shown, whatever the snapshot says meanwhile", () => {
    const s = scenarioSnapshot('no-password-prompt', 0, 'linux');
    const shown = countStep(null, s);
    expect(countLabel(shown)).toBe('Step 1');
    // An administrator approves while the operator command is being typed.
    expect(countStep(shown, { ...s, tailscale: { ...s.tailscale, backendState: 'NeedsMachineAuth' } })).toBe(shown);
  });
});

describe('a status that could not be read', () => {
  const unread = (s: Snapshot): Snapshot => ({
    ...s,
    tailscale: {
      ...s.tailscale, running: false, backendState: '', unreadable: true,
      error: 'Tailscale did not answer within 10s (tailscale status --json)',
    },
  });

  // Tailscale runs: the face the last status read decided stays, a setup step too.
  it.each<[string, SetupStep | null]>([
    ['disconnected', null], ['host-online', null], ['needs-login', 'sign-in'], ['onboarding', 'mode'],
    ['not-operator', 'operator'],
  ])('after scenario %s keeps its face', (scenario, step) => {
    const read = scenarioSnapshot(scenario, 0, 'linux');
    const s = gateSnapshot(unread(read), read.tailscale);
    expect(gateClosed(s)).toBe(step != null);
    if (step) expect(setupStep(s)).toBe(step);
  });

  it('with none read before, closes the gate', () => {
    expect(gateClosed(gateSnapshot(unread(scenarioSnapshot('disconnected', 0, 'linux')), null))).toBe(true);
  });
});
