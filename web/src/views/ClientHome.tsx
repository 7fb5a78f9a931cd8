import { Dialog } from '@ark-ui/react/dialog';
import { createListCollection, Listbox } from '@ark-ui/react/listbox';
import { Portal } from '@ark-ui/react/portal';
import { Check, Globe, Power, RefreshCw, Route, TriangleExclamationPoint, Unplug, X, type LucideIcon } from 'lucide-react';
import { useEffect, useId, useMemo, useRef, useState } from 'react';
import type { GatewayEntry, Snapshot } from '../backend/types';
import { withBackend } from '../lib/backend';
import {
  forcedExitNodeText, formatDuration, MANAGED_TITLE, osLabel, placeText, relativeTime,
} from '../lib/format';
import { useNow } from '../lib/hooks';
import { runConfirm, runValue } from '../lib/run';
import { firstUsable, useSuccessor } from '../ui/focus';
import {
  ActionBar, busyButton, Group, Hero, Metric, Notice, OsIcon, Page, PathLine, Row, Spinner, SwitchRow,
  type Look,
} from '../ui/widgets';

export function thisComputerLabel(platform: string): string {
  return platform === 'windows' ? 'This PC' : 'This computer';
}

/** An organization's policy names the exit node and does not let the user change it. */
export function exitNodeForced(s: Snapshot): boolean {
  return !!s.policies.exitNodeForced && !s.policies.exitNodeOverrideAllowed;
}

export function clientStatus(s: Snapshot): { look: Look; title: string; sentence: string | null } {
  const c = s.client;
  const gatewayWord = c.gateway?.name ?? 'your gateway';
  // An empty text from the core counts as none.
  const message = c.message ?? '';
  switch (c.state) {
    case 'connected': return { look: 'on', title: 'Connected', sentence: null };
    case 'connecting': return { look: 'busy', title: 'Connecting…', sentence: null };
    case 'gatewayOffline':
      return { look: 'fail', title: 'Gateway offline', sentence: message || `${gatewayWord} isn't responding.` };
    case 'fallback':
      return {
        look: 'warn', title: 'Using local internet',
        sentence: message || `${gatewayWord} is offline. Tavilon reconnects when it's back.`,
      };
    case 'needsAttention':
      return { look: 'warn', title: 'Needs attention', sentence: message || 'Open Diagnostics for details.' };
    default:
      return {
        look: 'off', title: 'Not connected',
        // Under a forced exit node there is no choice to invite: say what the policy says.
        sentence: c.gateway
          ? 'Your traffic goes straight out through this network.'
          : exitNodeForced(s)
            ? forcedExitNodeText(s.policies)
            : s.gateways.length > 0
            ? 'Choose a gateway to get started.'
            : 'No gateway yet. Open Tavilon in Host mode on your always-on computer to make one.',
      };
  }
}

const GLYPH: Partial<Record<Look, LucideIcon>> = { off: Power, fail: Unplug, warn: TriangleExclamationPoint };

export function ClientHome({ snap }: { snap: Snapshot }) {
  const now = useNow(1_000);
  const [pickerOpen, setPickerOpen] = useState(false);
  const c = snap.client;
  const gw = c.gateway;
  const status = clientStatus(snap);
  const active = ['connected', 'connecting', 'gatewayOffline', 'fallback'].includes(c.state);
  const forced = exitNodeForced(snap);
  // A policy that takes the choice away closes the picker for good: it is not the page's to
  // reopen when the policy is lifted.
  useEffect(() => {
    if (forced) setPickerOpen(false);
  }, [forced]);
  // What goes with the focus (the picker, the button that chose the first gateway) or is disabled
  // (Connect, under a policy) hands it to the main action, else to the Gateway row, which says
  // why: its description is the policy's.
  const primary = useRef<HTMLButtonElement>(null);
  const gatewayRow = useRef<HTMLElement>(null);
  const why = useId();
  const goes = useSuccessor(() => firstUsable(primary.current, gatewayRow.current));
  const busy = snap.busy;
  const gatewayId = snap.settings.gatewayId;
  const ip = snap.publicIp;

  const onPrimary = () =>
    void runValue(() => withBackend((b) => (active ? b.disconnect() : b.connect(gatewayId))));

  return (
    <>
      <Page label="Home" {...goes}>
        <Hero look={status.look} glyph={GLYPH[status.look]} title={status.title} sentence={status.sentence}>
          {gw && (
            <PathLine look={status.look}
              from={{ name: thisComputerLabel(snap.platform), sub: snap.network.kind || undefined, os: snap.platform }}
              to={{ name: gw.name, sub: osLabel(gw.os), os: gw.os }} />
          )}
        </Hero>

        {c.state === 'connected' && (
          <div className="metrics">
            <Metric label="Latency"
              value={c.latencyMs == null ? '—' : String(Math.round(c.latencyMs))}
              unit={c.latencyMs == null ? undefined : 'ms'}
              sub={c.direct == null ? 'Measuring' : c.direct ? 'Direct' : 'Relayed'} />
            <Metric label="Uptime" value={c.since == null ? '—' : formatDuration(now - c.since)} sub="This session" />
            <Metric label="Exits in" featured value={ip?.city || '—'} sub={ip ? ip.ip : 'Checking'} />
          </div>
        )}

        {snap.conflicts.filter((x) => x.severity === 'blocking').map((x, i) => (
          <Notice key={`b${i}`} tone="danger" title={`${x.product} is active`} body={x.detail} />
        ))}
        {snap.conflicts.filter((x) => x.severity === 'warning').map((x, i) => (
          <Notice key={`w${i}`} tone="warn" title={`${x.product} is connected`} body={x.detail} />
        ))}
        {forced && <Notice tone="info" title={MANAGED_TITLE} body={forcedExitNodeText(snap.policies)} bodyId={why} />}

        <Group label="Gateway">
          {forced ? (
            <Row
              icon={gw ? <OsIcon os={gw.os} /> : <Route size={18} aria-hidden />}
              label="Gateway" description={MANAGED_TITLE} trailing={gw?.name} ref={gatewayRow} describedBy={why}
            />
          ) : (
            <Row
              icon={gw ? <OsIcon os={gw.os} /> : <Route size={18} aria-hidden />}
              label="Gateway"
              description={gw ? (gw.online ? 'Online' : 'Offline') : `${snap.gateways.length} available`}
              trailing={gw ? gw.name : 'Choose'}
              chevron
              onPress={() => setPickerOpen(true)}
              ref={gatewayRow}
            />
          )}
          <SwitchRow
            icon={<RefreshCw size={18} aria-hidden />} label="Reconnect automatically"
            description="After sleep, network changes and restarts" checked={snap.settings.autoReconnect}
            onChange={(v) => runConfirm(() => withBackend((b) => b.updateSettings({ autoReconnect: v })))}
          />
        </Group>

        {c.state !== 'connected' && ip && (
          <Group label="Current exit address">
            <Row icon={<Globe size={18} aria-hidden />} label="Current exit address"
              description={placeText(ip) || ip.ip} trailing={<span className="mono">{ip.ip}</span>} />
          </Group>
        )}
      </Page>
      <ActionBar {...goes}>
        <button type="button" className={`btn ${active ? 'secondary' : 'primary'} wide`} ref={primary}
          disabled={forced || (!active && gatewayId == null)} {...busyButton(!!busy, onPrimary)}>
          {busy
            ? <><Spinner /> {busy}</>
            : active ? 'Disconnect' : gw ? `Connect to ${gw.name}` : 'Connect'}
        </button>
        {gatewayId == null && !forced && (
          <button type="button" className="btn text" onClick={() => setPickerOpen(true)}>
            Choose a gateway
          </button>
        )}
      </ActionBar>

      <GatewayPicker open={pickerOpen && !forced} onClose={() => setPickerOpen(false)} snap={snap} now={now}
        successor={goes} />
    </>
  );
}

function gatewayLine(g: GatewayEntry, now: number): string {
  const state = g.online ? 'Online' : g.lastSeen ? `Offline · seen ${relativeTime(g.lastSeen, now)}` : 'Offline';
  return `${state} · ${osLabel(g.os)}${g.location ? ` · ${g.location}` : ''}`;
}

function GatewayPicker(props: {
  open: boolean; onClose: () => void; snap: Snapshot; now: number; successor: ReturnType<typeof useSuccessor>;
}) {
  const { open, onClose, snap, now, successor } = props;
  const collection = useMemo(
    () => createListCollection({ items: snap.gateways, itemToValue: (g) => g.id, itemToString: (g) => g.name }),
    [snap.gateways],
  );
  const selected = snap.settings.gatewayId;
  // Choosing the gateway already chosen changes nothing and closes the picker; the list box
  // reports no change for it, so its Enter and click are taken here.
  const highlighted = useRef<string | null>(null);
  const keepChoice = (id: string | null) => {
    if (id != null && id === selected) onClose();
  };
  return (
    <Dialog.Root open={open} onOpenChange={(d) => !d.open && onClose()} lazyMount unmountOnExit>
      <Portal>
        <Dialog.Backdrop className="backdrop" />
        <Dialog.Positioner className="positioner">
          <Dialog.Content className="dialog" {...successor}>
            <div className="dialog-head">
              <Dialog.Title className="dialog-title">Choose a gateway</Dialog.Title>
              <Dialog.CloseTrigger className="icon-button" aria-label="Close"><X size={18} aria-hidden /></Dialog.CloseTrigger>
            </div>
            <Dialog.Description className="dialog-desc">
              Your internet traffic will leave through the computer you choose. Only gateways an administrator approved are listed.
            </Dialog.Description>
            {snap.gateways.length === 0 ? (
              <p className="empty">No gateways yet. Run Tavilon in Host mode on your always-on computer, then approve it.</p>
            ) : (
              <Listbox.Root
                className="listbox" collection={collection} selectionMode="single"
                value={selected ? [selected] : []}
                onHighlightChange={(d) => { highlighted.current = d.highlightedValue; }}
                onValueChange={(d) => {
                  const id = d.value[0];
                  if (!id || id === selected) return;
                  void runValue(() => withBackend((b) => b.selectGateway(id)));
                  onClose();
                }}
              >
                <Listbox.Label className="sr-only">Gateways</Listbox.Label>
                <Listbox.Content className="listbox-content"
                  onKeyDown={(e) => { if (e.key === 'Enter') keepChoice(highlighted.current); }}>
                  {collection.items.map((g) => (
                    <Listbox.Item key={g.id} item={g} className="gw-item" onClick={() => keepChoice(g.id)}>
                      <span className="row-icon"><OsIcon os={g.os} /></span>
                      <span className="row-text">
                        <Listbox.ItemText className="row-label">{g.name}</Listbox.ItemText>
                        <span className="row-desc">
                          <span className="dot" data-lit={g.online ? '' : undefined} aria-hidden />
                          {gatewayLine(g, now)}
                        </span>
                      </span>
                      <Listbox.ItemIndicator className="check"><Check size={18} aria-hidden /></Listbox.ItemIndicator>
                    </Listbox.Item>
                  ))}
                </Listbox.Content>
              </Listbox.Root>
            )}
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}
