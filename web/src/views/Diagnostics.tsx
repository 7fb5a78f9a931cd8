import { Download, RotateCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Backend } from '../backend/commands';
import type { Check, DiagnosticsReport, LogEvent, Snapshot } from '../backend/types';
import { ADMIN_MACHINES_URL, CAPTIVE_PROBE_URL } from '../backend/urls';
import { withBackend } from '../lib/backend';
import { clockText, dayLabel, relativeTime, summarize } from '../lib/format';
import { useBackendEvent, useNow } from '../lib/hooks';
import { runValue } from '../lib/run';
import { showToast } from '../lib/toast';
import { useAnnounce } from '../ui/announce';
import { busyButton, Group, PageHead, Row, Spinner, STATUS_LABEL, StatusIcon } from '../ui/widgets';

export const GROUPS = ['Tailscale', 'Network', 'Gateway', 'Unattended'];
export const RERUN_DELAY_MS = 1_500;

/** Runs a fix; resolves true when a re-check should follow. */
export async function runFix(b: Backend, action: string, platform = ''): Promise<boolean> {
  switch (action) {
    case 'install-tailscale':
      await runValue(() => b.installTailscale(), platform === 'linux'
        ? 'Opened the Tailscale download page' : 'Opened the Tailscale installer');
      return true;
    case 'allow-operator': await runValue(() => b.allowOperator()); return true;
    case 'start-tailscale': await runValue(() => b.startTailscale()); return true;
    case 'tailscale-up': await runValue(() => b.tailscaleUp(), 'Tailscale is on'); return true;
    case 'sign-in': await runValue(() => b.signIn(false)); return true;
    case 'start-hosting': await runValue(() => b.startHosting()); return true;
    case 'enable-autostart': await runValue(() => b.setAutostart(true), 'Tavilon will open at login'); return true;
    case 'enable-keep-awake': await runValue(() => b.updateSettings({ keepAwake: true })); return true;
    case 'enable-unattended': await runValue(() => b.updateSettings({ unattended: true })); return true;
    case 'open-admin-machines':
    case 'open-captive':
      try {
        await b.openUrl(action === 'open-captive' ? CAPTIVE_PROBE_URL : ADMIN_MACHINES_URL);
        return true;
      } catch {
        return false;
      }
    default: return true;
  }
}

export function Diagnostics({ snap }: { snap: Snapshot }) {
  const now = useNow(15_000);
  const [report, setReport] = useState<DiagnosticsReport | null>(null);
  const [running, setRunning] = useState(false);
  const [events, setEvents] = useState<LogEvent[]>([]);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => { alive.current = false; };
  }, []);

  const readLog = useCallback(async () => {
    try {
      const list = await withBackend((b) => b.getEvents(200));
      if (alive.current) setEvents(list);
    } catch {
      // A failed read keeps what is shown.
    }
  }, []);

  const run = useCallback(async () => {
    setRunning(true);
    try {
      const r = await withBackend((b) => b.runDiagnostics());
      if (!alive.current) return;
      setReport(r);
      void readLog();
    } catch {
      // A failed run keeps the previous report.
    } finally {
      if (alive.current) setRunning(false);
    }
  }, [readLog]);

  useEffect(() => { void run(); }, [run]);
  useBackendEvent('event-logged', () => void readLog());

  const fix = async (c: Check) => {
    if (!c.fix) return;
    const action = c.fix.action;
    const again = await withBackend((b) => runFix(b, action, snap.platform));
    if (!again) return;
    setTimeout(() => { if (alive.current) void run(); }, RERUN_DELAY_MS);
  };

  const exportLog = async () => {
    const path = await runValue(() => withBackend((b) => b.exportLogs()));
    if (path) showToast('success', 'Log exported', path);
  };

  const summary = running ? 'Checking your connection…' : report ? summarize(report.checks) : '';
  // A run and its result are told once; the time since the run is shown, not read out as it ticks.
  useAnnounce(summary);
  const sub = report && !running ? `${summary} · checked ${relativeTime(report.ranAt, now)}` : summary;

  const shown = events.slice(0, 60);
  return (
    <>
      <PageHead title="Diagnostics" sub={sub} end={
        <button type="button" className="btn small" {...busyButton(running, () => void run())}>
          {running ? <><Spinner /> Checking</> : <><RotateCw size={14} aria-hidden /> Run again</>}
        </button>
      } />
      {!report && running && (
        <div className="loading-block"><Spinner size={24} label="Running diagnostics" /></div>
      )}
      {report && GROUPS.map((g) => {
        const checks = report.checks.filter((c) => c.group === g);
        if (checks.length === 0) return null;
        return (
          <Group key={g} title={g}>
            {checks.map((c, i) => (
              <Row key={`${c.id}-${i}`} icon={<StatusIcon status={c.status} />} status={c.status}
                label={<>{c.title}<span className="sr-only">{` (${STATUS_LABEL[c.status]})`}</span></>}
                description={c.detail}
                end={c.fix && (
                  <button type="button" className="btn small" onClick={() => void fix(c)}>{c.fix.label}</button>
                )} />
            ))}
          </Group>
        );
      })}
      <Group title="Activity" end={
        <button type="button" className="btn small" onClick={() => void exportLog()}>
          <Download size={14} aria-hidden /> Export
        </button>
      }>
        {shown.length === 0 ? <p className="empty">Nothing logged yet.</p> : (
          <ol className="timeline" aria-label="Activity">
            {shown.map((e, i) => {
              const when = new Date(e.ts);
              // A time no date can hold is shown as it came.
              const valid = !Number.isNaN(when.getTime());
              const day = dayLabel(e.ts, now);
              const showDay = i === 0 || dayLabel(shown[i - 1].ts, now) !== day;
              return (
                <li key={e.id} className="tl-item" data-level={e.level}>
                  <span className="tl-marker" aria-hidden />
                  <span className="tl-connector" aria-hidden />
                  <span className="tl-message">{e.message}</span>
                  {valid ? (
                    <time className="tl-time" dateTime={when.toISOString()}>
                      {showDay ? `${day}, ` : ''}{clockText(e.ts)}
                    </time>
                  ) : <span className="tl-time">{String(e.ts)}</span>}
                </li>
              );
            })}
          </ol>
        )}
      </Group>
    </>
  );
}
