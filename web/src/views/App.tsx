import { Tabs } from '@ark-ui/react/tabs';
import { Activity, House, MonitorSmartphone, Settings as Gear } from 'lucide-react';
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { Snapshot, Tab, TailscaleInfo } from '../backend/types';
import { useBackendEvent, useSnapshot } from '../lib/hooks';
import { startPlatform } from '../lib/platform';
import { showToast } from '../lib/toast';
import { Announcer } from '../ui/announce';
import { focusViewHeading, keepFocus } from '../ui/focus';
import { Toasts } from '../ui/Toasts';
import { Page, Spinner } from '../ui/widgets';
import { ClientHome } from './ClientHome';
import { HostHome } from './HostHome';
import { countLabel, countStep, Onboarding, signInFailureAt, type StepCount } from './Onboarding';

// Tabs other than Home load on first use, which keeps the first render small.
const Diagnostics = lazy(() => import('./Diagnostics').then((m) => ({ default: m.Diagnostics })));
const Devices = lazy(() => import('./Devices').then((m) => ({ default: m.Devices })));
const SettingsView = lazy(() => import('./Settings').then((m) => ({ default: m.SettingsView })));
const pending = <div className="loading-block"><Spinner size={24} /></div>;

const TABS: Tab[] = ['home', 'diagnostics', 'devices', 'settings'];
const TAB_NAMES: Record<Tab, string> = { home: 'Home', diagnostics: 'Diagnostics', devices: 'Devices', settings: 'Settings' };

export function gateClosed(s: Snapshot): boolean {
  const t = s.tailscale;
  return !t.installed || !t.running ||
    t.backendState === 'NeedsLogin' || t.backendState === 'NeedsMachineAuth' || t.backendState === 'NoState' ||
    s.mode == null;
}

/**
 * The snapshot the gate and the setup steps are decided from: a status that could not be read
 * says nothing of what they ask (Tailscale runs), so the last one read stands in for it, and the
 * face shown stays as it was, with what is typed in it. Said in the tray and in Diagnostics.
 */
export function gateSnapshot(s: Snapshot, lastRead: TailscaleInfo | null): Snapshot {
  return s.tailscale.unreadable && lastRead ? { ...s, tailscale: lastRead } : s;
}

export function App() {
  const snap = useSnapshot();
  const lastRead = useRef<TailscaleInfo | null>(null);
  if (snap && !snap.tailscale.unreadable) lastRead.current = snap.tailscale;
  const gateSnap = useMemo(() => snap && gateSnapshot(snap, lastRead.current), [snap]);
  // Until the first snapshot, the platform the program put in the address; no guess.
  const [named] = useState(() => startPlatform(window.location.search));
  const [tab, setTab] = useState<Tab>('home');
  const [setupDiagnostics, setSetupDiagnostics] = useState(false);
  // Each view the tray opens, even the one shown, takes the focus to its heading.
  const [navigations, setNavigations] = useState(0);
  useEffect(keepFocus, []);

  useBackendEvent('navigate', useCallback((p: string) => {
    if (!(TABS as string[]).includes(p)) return;
    setTab(p as Tab);
    setSetupDiagnostics(p === 'diagnostics');
    setNavigations((n) => n + 1);
  }, []));

  // A sign-in may fail after its command answered with the address: the core says so in the
  // snapshot, and the page in a toast, wherever it is. One it told before the page loaded is old.
  const failureSeen = useRef<number | null | undefined>(undefined);
  useEffect(() => {
    if (!snap) return;
    const at = signInFailureAt(snap);
    if (failureSeen.current !== undefined && at !== failureSeen.current && snap.signInFailure) {
      showToast('error', snap.signInFailure.message);
    }
    failureSeen.current = at;
  }, [snap]);

  const closed = gateSnap ? gateClosed(gateSnap) : false;
  // The steps of one setup are counted as they are shown, from the gate's closing to its opening;
  // a visit to the setup's Diagnostics keeps the count.
  const [count, setCount] = useState<StepCount | null>(null);
  const shownCount = !gateSnap || !closed ? null : setupDiagnostics ? count : countStep(count, gateSnap);
  if (shownCount !== count) setCount(shownCount);
  // A face that takes the place of another (a setup step, the setup's Diagnostics, the tabs)
  // puts the focus on its heading; the first one drawn leaves the focus where the window put it.
  // Before the page is shown, so that nothing else takes the focus on the way.
  const face = !snap ? null : !closed ? 'tabs' : setupDiagnostics ? 'setup diagnostics'
    : `step ${shownCount?.n} ${shownCount?.step}`;
  const faceBefore = useRef(face);
  const navigated = useRef(navigations);
  useLayoutEffect(() => {
    const moved = faceBefore.current != null && faceBefore.current !== face;
    faceBefore.current = face;
    if (moved || navigated.current !== navigations) focusViewHeading();
    navigated.current = navigations;
  }, [face, navigations]);
  return (
    <Announcer>
      <div className="app" data-platform={snap?.platform || named || undefined}>
        <header className="titlebar" data-drag-region>
          <span className="titlebar-name" data-drag-region>Tavilon</span>
          {snap && !closed && (
            <span className="mode-badge" data-mode={snap.mode ?? undefined} data-drag-region>
              {snap.mode === 'host' ? 'Host' : 'Client'}
            </span>
          )}
        </header>
        <main className="main">
          {!snap && (
            <div className="loading">
              <Spinner size={28} label="Loading" />
            </div>
          )}
          {gateSnap && closed && !setupDiagnostics && (
            <Page label="Setup">
              <Onboarding snap={gateSnap} label={shownCount ? countLabel(shownCount) : ''} />
              <button type="button" className="link center" onClick={() => setSetupDiagnostics(true)}>
                Having trouble? Run diagnostics
              </button>
            </Page>
          )}
          {snap && closed && setupDiagnostics && (
            <Page label="Diagnostics">
              <button type="button" className="link back" onClick={() => setSetupDiagnostics(false)}>
                ← Back to setup
              </button>
              <Suspense fallback={pending}><Diagnostics snap={snap} /></Suspense>
            </Page>
          )}
          {snap && !closed && (
            <Tabs.Root className="tabs" value={tab} onValueChange={(d) => setTab(d.value as Tab)}>
              <Tabs.List className="tab-list" aria-label="Sections">
                <Tabs.Trigger value="home" className="tab"><House size={16} aria-hidden />{TAB_NAMES.home}</Tabs.Trigger>
                <Tabs.Trigger value="diagnostics" className="tab"><Activity size={16} aria-hidden />{TAB_NAMES.diagnostics}</Tabs.Trigger>
                <Tabs.Trigger value="devices" className="tab"><MonitorSmartphone size={16} aria-hidden />{TAB_NAMES.devices}</Tabs.Trigger>
                <Tabs.Trigger value="settings" className="tab"><Gear size={16} aria-hidden />{TAB_NAMES.settings}</Tabs.Trigger>
              </Tabs.List>
              {TABS.map((t) => (
                <Tabs.Content key={t} value={t} className="panel">
                  {t === tab && t === 'home' && (snap.mode === 'host'
                    ? <HostHome snap={snap} openDevices={() => setTab('devices')} />
                    : <ClientHome snap={snap} />)}
                  {t === tab && t !== 'home' && (
                    <Page label={TAB_NAMES[t]}>
                      <Suspense fallback={pending}>
                        {t === 'diagnostics' && <Diagnostics snap={snap} />}
                        {t === 'devices' && <Devices snap={snap} />}
                        {t === 'settings' && <SettingsView snap={snap} />}
                      </Suspense>
                    </Page>
                  )}
                </Tabs.Content>
              ))}
            </Tabs.Root>
          )}
        </main>
        <Toasts />
      </div>
    </Announcer>
  );
}
