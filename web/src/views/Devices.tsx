import { Dialog } from '@ark-ui/react/dialog';
import { Field } from '@ark-ui/react/field';
import { Menu } from '@ark-ui/react/menu';
import { PasswordInput } from '@ark-ui/react/password-input';
import { Portal } from '@ark-ui/react/portal';
import { Ellipsis, ExternalLink, Eye, EyeOff, KeyRound, RotateCw } from 'lucide-react';
import { useEffect, useRef, useState, type Ref } from 'react';
import type { ApiDevice, DeviceAction, Snapshot } from '../backend/types';
import { ADMIN_KEYS_URL, ADMIN_MACHINES_URL, API_TOKEN_PREFIX } from '../backend/urls';
import { useAdminDevices } from '../lib/adminDevices';
import { openExternal, withBackend } from '../lib/backend';
import { credentialStoreName, displayText, osLabel, relativeTime } from '../lib/format';
import { useNow } from '../lib/hooks';
import { runValue } from '../lib/run';
import { Badge, busyButton, focusLost, Group, OsIcon, PageHead, Row, Spinner } from '../ui/widgets';
import { MenuPortal } from '../ui/menuPortal';

const DEFAULT_ROUTES = ['0.0.0.0/0', '::/0'];
const hasBoth = (routes: string[] | null) => DEFAULT_ROUTES.every((r) => (routes ?? []).includes(r));
export const offersExitNode = (d: ApiDevice) => hasBoth(d.advertisedRoutes);
export const approvedGateway = (d: ApiDevice) => hasBoth(d.enabledRoutes);

export function sortAdmin(list: ApiDevice[], selfId: string): ApiDevice[] {
  return [...list].sort((a, b) => {
    const sa = a.nodeId === selfId ? 0 : 1;
    const sb = b.nodeId === selfId ? 0 : 1;
    return sa - sb || a.hostname.localeCompare(b.hostname);
  });
}

type Confirm = { device: ApiDevice; action: 'deauthorize' | 'remove' };

export function Devices({ snap }: { snap: Snapshot }) {
  const now = useNow(30_000);
  const hasKey = snap.hasApiKey;
  const { list: adminList, loading, error: loadError, load } = useAdminDevices(hasKey);
  const [pendingConfirm, setPendingConfirm] = useState<Confirm | null>(null);
  const t = snap.tailscale;
  const sorted = adminList && sortAdmin(adminList, t.selfId);

  // Focus that a saved token's form or a removed row takes with it goes to what takes its place:
  // the list (or what says why there is none), the row after the removed one (else the one
  // before), or the list's heading.
  const listHeading = useRef<HTMLHeadingElement>(null);
  const loadErrorText = useRef<HTMLParagraphElement>(null);
  const rows = useRef(new Map<string, HTMLElement>());
  const afterSave = useRef(false);
  const afterRemoval = useRef<HTMLElement | null>(null);
  useEffect(() => {
    if (!afterSave.current) return;
    const target = listHeading.current ?? loadErrorText.current;
    if (!target) return;
    afterSave.current = false;
    if (focusLost()) target.focus();
  });
  const neighbourOf = (d: ApiDevice): HTMLElement | null => {
    const list = sorted ?? [];
    const i = list.findIndex((x) => x.nodeId === d.nodeId);
    const next = list[i + 1] ?? list[i - 1];
    return (next && rows.current.get(next.nodeId)?.querySelector('button')) ?? listHeading.current;
  };

  const act = async (d: ApiDevice, action: DeviceAction, success: string) => {
    await runValue(() => withBackend((b) => b.deviceAction(d.nodeId, action)), success);
    void load();
  };

  return (
    <>
      <PageHead title="Devices" sub={t.tailnet ? `Tailnet ${t.tailnet}` : 'Your tailnet'}
        end={hasKey && (
          <button type="button" className="btn small" {...busyButton(loading, () => void load())}>
            {loading ? <Spinner /> : <RotateCw size={14} aria-hidden />} Refresh
          </button>
        )} />

      {!hasKey && (
        <>
          <Group title="This device">
            <Row icon={<OsIcon os={t.selfOs} self />} label={t.selfName || 'This computer'}
              description={`${osLabel(t.selfOs)} · ${t.selfIp}`}
              trailing={<Badge tone="info">This device</Badge>} />
          </Group>
          <Group title="Other devices"
            end={<span className="count">{snap.devices.filter((d) => d.online).length} online</span>}>
            {snap.devices.length === 0 && <p className="empty">No other devices in your tailnet yet.</p>}
            {snap.devices.map((d) => (
              <Row key={d.id} icon={<OsIcon os={d.os} />} label={d.name}
                description={d.online
                  ? `${osLabel(d.os)} · ${d.ip}`
                  : `Offline${d.lastSeen ? ` · seen ${relativeTime(d.lastSeen, now)}` : ''}`}
                trailing={d.isGateway ? <Badge tone="ok">Gateway</Badge> : d.active ? <Badge>Active</Badge> : undefined} />
            ))}
          </Group>
          <Group title="Manage access" footer={<>
            Without a token, approve and remove devices in the{' '}
            <button type="button" className="link inline" onClick={() => openExternal(ADMIN_MACHINES_URL)}>Tailscale admin console</button>.
          </>}>
            <TokenForm platform={snap.platform} onSaved={() => {
              afterSave.current = true;
              void load();
            }} />
          </Group>
        </>
      )}

      {hasKey && loadError && (
        <Group label="Error"><p className="empty error-text" ref={loadErrorText} tabIndex={-1}>{loadError}</p></Group>
      )}
      {hasKey && sorted && (
        <Group title="All devices" footer="Changes apply to your whole tailnet right away." headingRef={listHeading}>
          {sorted.map((d) => (
            <AdminRow key={d.nodeId} d={d} self={d.nodeId === t.selfId} now={now}
              ref={(el) => { if (el) rows.current.set(d.nodeId, el); else rows.current.delete(d.nodeId); }}
              act={act} confirm={(action) => {
                afterRemoval.current = null;
                setPendingConfirm({ device: d, action });
              }} />
          ))}
        </Group>
      )}

      <ConfirmDialog pending={pendingConfirm} onClose={() => setPendingConfirm(null)}
        returnFocus={() => afterRemoval.current}
        onConfirm={(c) => {
          // The row goes: the dialog hands the focus to its neighbour, not back to the row.
          afterRemoval.current = c.action === 'remove' ? neighbourOf(c.device) : null;
          setPendingConfirm(null);
          const h = c.device.hostname;
          void (c.action === 'remove'
            ? act(c.device, 'remove', `${h} removed`)
            : act(c.device, 'deauthorize', `Access revoked for ${h}`));
        }} />
    </>
  );
}

function AdminRow(props: {
  d: ApiDevice; self: boolean; now: number;
  act: (d: ApiDevice, a: DeviceAction, success: string) => Promise<void>;
  confirm: (a: 'deauthorize' | 'remove') => void;
  ref: Ref<HTMLDivElement>;
}) {
  const { d, self, now, act, confirm, ref } = props;
  const online = d.connectedToControl === true;
  const offers = offersExitNode(d);
  const approved = approvedGateway(d);
  const h = d.hostname;
  const seen = online ? 'Online' : d.lastSeen && relativeTime(d.lastSeen, now) ? `Seen ${relativeTime(d.lastSeen, now)}` : 'Offline';
  const approve = () => void act(d, 'approve-gateway', `${h} approved as a gateway`);
  return (
    <div className="row admin-row" ref={ref}>
      <span className="row-icon"><OsIcon os={d.os} self={self} /></span>
      <span className="row-text">
        <span className="row-label">{h}{self && <> <Badge tone="info">This device</Badge></>}</span>
        <span className="row-desc">
          <span className="dot" data-lit={online ? '' : undefined} aria-hidden />
          {seen} · {osLabel(d.os)}{d.user ? ` · ${d.user}` : ''}
        </span>
        <span className="tags">
          {!d.authorized && <Badge tone="danger">Access revoked</Badge>}
          {offers && (approved ? <Badge tone="ok">Gateway</Badge> : <Badge tone="warn">Gateway · needs approval</Badge>)}
          {d.keyExpiryDisabled
            ? <Badge>Key never expires</Badge>
            : d.expires ? <Badge>{`Key expires ${relativeTime(d.expires, now)}`}</Badge> : null}
        </span>
      </span>
      {offers && !approved && (
        <button type="button" className="btn small primary" onClick={approve}>Approve</button>
      )}
      <Menu.Root onSelect={(e) => {
        switch (e.value) {
          case 'approve': approve(); break;
          case 'revoke-gw': void act(d, 'revoke-gateway', `Gateway approval removed from ${h}`); break;
          case 'expiry-on': void act(d, 'enable-key-expiry', 'Key expiry turned on'); break;
          case 'expiry-off': void act(d, 'disable-key-expiry', 'Key expiry turned off'); break;
          case 'deauthorize': confirm('deauthorize'); break;
          case 'authorize': void act(d, 'authorize', `${h} authorized`); break;
          case 'remove': confirm('remove'); break;
        }
      }}>
        <Menu.Trigger className="icon-button" aria-label={`Actions for ${h}`}>
          <Ellipsis size={18} aria-hidden />
        </Menu.Trigger>
        <MenuPortal>
          <Menu.Positioner>
            <Menu.Content className="menu">
              {offers && !approved && <Menu.Item value="approve" className="menu-item">Approve as gateway</Menu.Item>}
              {approved && <Menu.Item value="revoke-gw" className="menu-item">Remove gateway approval</Menu.Item>}
              {d.keyExpiryDisabled
                ? <Menu.Item value="expiry-on" className="menu-item">Turn on key expiry</Menu.Item>
                : <Menu.Item value="expiry-off" className="menu-item">Never expire this device's key</Menu.Item>}
              <Menu.Separator className="menu-sep" />
              {d.authorized
                ? <Menu.Item value="deauthorize" className="menu-item danger" disabled={self}>Revoke access…</Menu.Item>
                : <Menu.Item value="authorize" className="menu-item">Restore access</Menu.Item>}
              <Menu.Item value="remove" className="menu-item danger" disabled={self}>Remove from tailnet…</Menu.Item>
            </Menu.Content>
          </Menu.Positioner>
        </MenuPortal>
      </Menu.Root>
    </div>
  );
}

const CONFIRM = {
  remove: {
    title: (h: string) => `Remove ${h}?`,
    desc: "It's removed from your tailnet and has to sign in again to rejoin.",
    button: 'Remove device', agent: 'Removes the device from the tailnet',
  },
  deauthorize: {
    title: (h: string) => `Revoke access for ${h}?`,
    desc: "It stays in your tailnet but can't connect to any device, including the gateway, until you restore access.",
    button: 'Revoke now', agent: 'Blocks the device from the tailnet',
  },
};

/** `returnFocus`: where the focus goes when the dialog closes, or null for what opened it. */
function ConfirmDialog(props: {
  pending: Confirm | null; onClose: () => void; onConfirm: (c: Confirm) => void;
  returnFocus: () => HTMLElement | null;
}) {
  const { pending, onClose, onConfirm, returnFocus } = props;
  // Keep the last texts while the dialog animates closed.
  const last = useRef<Confirm | null>(null);
  if (pending) last.current = pending;
  const c = last.current;
  const text = c ? CONFIRM[c.action] : null;
  return (
    <Dialog.Root role="alertdialog" open={pending != null} onOpenChange={(d) => !d.open && onClose()}
      finalFocusEl={returnFocus}>
      <Portal>
        <Dialog.Backdrop className="backdrop" />
        <Dialog.Positioner className="positioner">
          <Dialog.Content className="dialog">
            {c && text && (
              <>
                <Dialog.Title className="dialog-title">{text.title(c.device.hostname)}</Dialog.Title>
                <Dialog.Description className="dialog-desc">{text.desc}</Dialog.Description>
                <div className="dialog-actions">
                  <Dialog.CloseTrigger className="btn secondary">Cancel</Dialog.CloseTrigger>
                  <button type="button" className="btn danger" data-agent-confirm={text.agent}
                    onClick={() => pending && onConfirm(pending)}>
                    {text.button}
                  </button>
                </div>
              </>
            )}
          </Dialog.Content>
        </Dialog.Positioner>
      </Portal>
    </Dialog.Root>
  );
}

function TokenForm({ platform, onSaved }: { platform: string; onSaved: () => void }) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const submit = async () => {
    setSaving(true);
    setError(null);
    try {
      await withBackend((b) => b.setApiKey(text));
      setText('');
      onSaved();
    } catch (err) {
      setError(displayText(err));
    } finally {
      setSaving(false);
    }
  };
  return (
    <form className="token-form" onSubmit={(e) => {
      e.preventDefault();
      if (!saving) void submit();
    }}>
      <Field.Root invalid={error != null} className="field">
        <PasswordInput.Root className="password">
          <PasswordInput.Label className="field-label">Tailscale API access token</PasswordInput.Label>
          <PasswordInput.Control className="password-control">
            <PasswordInput.Input className="input" placeholder={`${API_TOKEN_PREFIX}…`} spellCheck={false} autoComplete="off"
              value={text} onChange={(e) => setText(e.currentTarget.value)} />
            <PasswordInput.VisibilityTrigger className="icon-button" aria-label="Show token">
              <PasswordInput.Indicator fallback={<Eye size={16} aria-hidden />}>
                <EyeOff size={16} aria-hidden />
              </PasswordInput.Indicator>
            </PasswordInput.VisibilityTrigger>
          </PasswordInput.Control>
        </PasswordInput.Root>
        <Field.HelperText className="field-help">
          Lets this computer approve gateways and revoke access. It's stored in {credentialStoreName(platform)}, never in a file.
        </Field.HelperText>
        {error != null && <Field.ErrorText className="field-error" role="alert">{error}</Field.ErrorText>}
      </Field.Root>
      <div className="form-actions">
        <button type="submit" className="btn small primary" disabled={text.trim() === ''}
          aria-disabled={saving || undefined}>
          {saving ? <Spinner /> : <KeyRound size={14} aria-hidden />} Save token
        </button>
        <button type="button" className="btn small text" onClick={() => openExternal(ADMIN_KEYS_URL)}>
          Create a token <ExternalLink size={14} aria-hidden />
        </button>
      </div>
    </form>
  );
}
