import { Clock, Coffee, Power, Share2, ShieldCheck, Unplug, type LucideIcon } from 'lucide-react';
import { useRef } from 'react';
import type { CheckStatus, Snapshot } from '../backend/types';
import { ADMIN_MACHINES_URL } from '../backend/urls';
import { openExternal, withBackend } from '../lib/backend';
import { formatDuration, MANAGED_TITLE, osLabel, relativeTime } from '../lib/format';
import { useNow } from '../lib/hooks';
import { runValue } from '../lib/run';
import { firstUsable, nearby, useSuccessor } from '../ui/focus';
import {
  ActionBar, Badge, busyButton, Group, Hero, Metric, Notice, OsIcon, Page, Row, Spinner, StatusIcon,
  type Look,
} from '../ui/widgets';
import { thisComputerLabel } from './ClientHome';

export function hostStatus(s: Snapshot): { look: Look; title: string; sentence: string } {
  switch (s.host.state) {
    case 'online':
      return { look: 'on', title: 'Gateway online', sentence: 'Approved devices can send their internet traffic through this computer.' };
    case 'starting':
      return { look: 'busy', title: 'Starting…', sentence: 'Offering this computer as a gateway on your tailnet.' };
    case 'awaitingApproval':
      return {
        look: 'warn', title: 'Waiting for approval',
        sentence: 'An administrator needs to approve this computer as an exit node before devices can use it.',
      };
    case 'needsAttention':
      return { look: 'fail', title: 'Needs attention', sentence: s.host.message || 'Open Diagnostics for details.' };
    default:
      return {
        look: 'off', title: 'Not sharing',
        sentence: "Share this computer's connection so your other devices can use it as their gateway.",
      };
  }
}

const GLYPH: Partial<Record<Look, LucideIcon>> = { off: Power, warn: Clock, fail: Unplug };

interface Item { label: string; status: CheckStatus; detail: string; action?: { label: string; run: () => void } }

export function checklist(s: Snapshot, openDevices: () => void): Item[] {
  const h = s.host;
  const approval: Item = h.approved
    ? { label: 'Approved by an administrator', status: 'pass', detail: 'Devices can choose it' }
    : {
      label: 'Approved by an administrator', status: h.advertising ? 'warn' : 'info',
      detail: 'Approve it as an exit node',
      action: s.hasApiKey
        ? { label: 'Approve', run: openDevices }
        : { label: 'Admin console', run: () => openExternal(ADMIN_MACHINES_URL) },
    };
  const awake: Item = h.keepAwake
    ? { label: 'Stays awake', status: 'pass', detail: 'Sleep is blocked while sharing' }
    : h.keepAwakeFailure
      ? { label: 'Stays awake', status: 'warn', detail: `Sleep isn't blocked because ${h.keepAwakeFailure}` }
      : s.settings.keepAwake
        ? { label: 'Stays awake', status: 'info', detail: 'Starts with sharing' }
        : { label: 'Stays awake', status: 'warn', detail: 'May go offline when it sleeps' };
  const login: Item = s.autostart
    ? { label: 'Opens at login', status: 'pass', detail: 'Comes back after a restart' }
    : {
      label: 'Opens at login', status: 'warn', detail: "Won't reopen after a restart",
      action: { label: 'Turn on', run: () => void runValue(() => withBackend((b) => b.setAutostart(true))) },
    };
  return [
    h.advertising
      ? { label: 'Shares its connection', status: 'pass', detail: 'Offered to your tailnet as an exit node' }
      : { label: 'Shares its connection', status: 'fail', detail: 'Not offered yet' },
    approval, awake, login,
  ];
}

export function HostHome({ snap, openDevices }: { snap: Snapshot; openDevices: () => void }) {
  const now = useNow(1_000);
  const h = snap.host;
  const sharing = h.state !== 'off';
  const online = snap.devices.filter((d) => d.online);
  const status = hostStatus(snap);
  const items = checklist(snap, openDevices);
  const busy = snap.busy;
  const blocked = snap.policies.hostingBlocked;
  // A policy that disables Start sharing hands its focus to the notice that says why.
  const managed = useRef<HTMLDivElement>(null);
  const goes = useSuccessor((place) => firstUsable(managed.current) ?? nearby(place));

  return (
    <>
      <Page label="Home">
        <Hero look={status.look} glyph={GLYPH[status.look]} title={status.title} sentence={status.sentence} />

        {h.state === 'online' && (
          <div className="metrics">
            <Metric label="Online for" value={h.since == null ? '—' : formatDuration(now - h.since)}
              sub={thisComputerLabel(snap.platform)} />
            <Metric label="Devices" value={String(online.length)} sub="Online now" />
            <Metric label="Shares from" featured value={snap.publicIp?.city || '—'}
              sub={snap.publicIp ? snap.publicIp.ip : 'Checking'} />
          </div>
        )}

        {blocked && (
          <Notice tone="info" title={MANAGED_TITLE} ref={managed}
            body="Your organization doesn't allow this device to share its connection." />
        )}

        {sharing && items.some((i) => i.status !== 'pass') && (
          <Group title="Ready to run unattended">
            {items.map((i) => (
              <Row key={i.label} icon={<StatusIcon status={i.status} />} label={i.label} description={i.detail}
                status={i.status}
                end={i.action && (
                  <button type="button" className="btn small" onClick={i.action.run}>{i.action.label}</button>
                )} />
            ))}
          </Group>
        )}

        {sharing && (
          <Group title="Devices on your tailnet" end={<span className="count">{online.length} online</span>}>
            {snap.devices.length === 0 && <p className="empty">No other devices yet.</p>}
            {snap.devices.slice(0, 6).map((d) => (
              <Row key={d.id} icon={<OsIcon os={d.os} />} label={d.name}
                description={d.online
                  ? `${osLabel(d.os)} · ${d.ip}`
                  : `Offline${d.lastSeen ? ` · seen ${relativeTime(d.lastSeen, now)}` : ''}`}
                trailing={d.active ? <Badge tone="ok">Active</Badge> : d.online ? <Badge>Online</Badge> : undefined} />
            ))}
            {snap.devices.length > 6 && (
              <Row label={`All ${snap.devices.length} devices`} chevron onPress={openDevices} />
            )}
          </Group>
        )}

        {!sharing && (
          <Group label="Sharing">
            <Row icon={<Share2 size={18} aria-hidden />} label="Share this connection"
              description="Your other devices route through this computer" />
            <Row icon={<ShieldCheck size={18} aria-hidden />} label="Only approved devices"
              description="Access is controlled in your Tailscale tailnet" />
            <Row icon={<Coffee size={18} aria-hidden />} label="Stays awake while sharing"
              description="So the gateway doesn't drop at night" />
          </Group>
        )}

      </Page>
      <ActionBar {...goes}>
        <button type="button" className={`btn ${sharing ? 'secondary' : 'primary'} wide`}
          disabled={!sharing && blocked}
          {...busyButton(!!busy,
            () => void runValue(() => withBackend((b) => (sharing ? b.stopHosting() : b.startHosting()))))}>
          {busy ? <><Spinner /> {busy}</> : sharing ? <><Power size={16} aria-hidden /> Stop sharing</> : 'Start sharing'}
        </button>
      </ActionBar>
    </>
  );
}
