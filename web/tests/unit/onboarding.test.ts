import { describe, expect, it } from 'vitest';
import { scenarioSnapshot } from '../../src/backend/mock';
import { setupStep, stepLabel, type SetupStep } from '../../src/views/Onboarding';

describe('setup steps', () => {
  it.each<[string, SetupStep]>([
    ['no-tailscale', 'install'], ['not-running', 'start'], ['needs-login', 'sign-in'],
    ['not-operator', 'operator'], ['no-password-prompt', 'operator'], ['onboarding', 'mode'],
  ])('scenario %s is on the %s step', (scenario, step) => {
    expect(setupStep(scenarioSnapshot(scenario, 0, 'linux'))).toBe(step);
  });

  it('waits for approval before it asks for the operator', () => {
    const s = scenarioSnapshot('not-operator', 0, 'linux');
    s.tailscale.backendState = 'NeedsMachineAuth';
    expect(setupStep(s)).toBe('approval');
  });

  // Each step's label on a computer that Tailscale takes changes from, and on one that needs the
  // operator step: no two steps of one setup share a number.
  it.each<[SetupStep, string, string]>([
    ['install', 'Step 1 of 3', 'Step 1 of 4'],
    ['start', 'Step 1 of 3', 'Step 1 of 4'],
    ['sign-in', 'Step 2 of 3', 'Step 2 of 4'],
    ['approval', 'Step 2 of 3', 'Step 2 of 4'],
    ['operator', 'Step 3 of 3', 'Step 3 of 4'],
    ['mode', 'Step 3 of 3', 'Step 4 of 4'],
  ])('%s: %s, or %s with the operator step', (step, plain, withOperator) => {
    expect(stepLabel(step, false)).toBe(plain);
    expect(stepLabel(step, true)).toBe(withOperator);
  });
});
