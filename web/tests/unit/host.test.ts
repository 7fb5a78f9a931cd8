import { describe, expect, it } from 'vitest';
import { scenarioSnapshot } from '../../src/backend/mock';
import { checklist } from '../../src/views/HostHome';

describe('the host checklist', () => {
  // What the core says of keep-awake (held, why not, the setting) → the "Stays awake" item.
  it.each<[string, boolean, string | null, boolean, string, string]>([
    ['granted', true, null, true, 'pass', 'Sleep is blocked while sharing'],
    ['refused', false, 'systemd-logind refused (Access denied)', true, 'warn',
      "Sleep isn't blocked because systemd-logind refused (Access denied)"],
    ['no system bus', false, "the system bus can't be reached", true, 'warn',
      "Sleep isn't blocked because the system bus can't be reached"],
    ['not answered yet', false, null, true, 'info', 'Starts with sharing'],
    ['switched off', false, null, false, 'warn', 'May go offline when it sleeps'],
  ])('keep-awake %s', (_, held, failure, wanted, status, detail) => {
    const s = scenarioSnapshot('host-pending', 0, 'linux');
    s.host = { ...s.host, keepAwake: held, keepAwakeFailure: failure };
    s.settings = { ...s.settings, keepAwake: wanted };
    const awake = checklist(s, () => {}).find((i) => i.label === 'Stays awake');
    expect([awake?.status, awake?.detail]).toEqual([status, detail]);
  });
});
