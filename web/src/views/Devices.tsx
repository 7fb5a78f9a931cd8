import { Dialog } from '@ark-ui/react/dialog';
import { Field } from '@ark-ui/react/field';
import { Menu } from '@ark-ui/react/menu';
import { PasswordInput } from '@ark-ui/react/password-input';
import { Portal } from '@ark-ui/react/portal';
import { Ellipsis, ExternalLink, Eye, EyeOff, KeyRound, RotateCw } from 'lucide-react';
import { memo, useCallback, useEffect, useMemo, useRef, useState, type RefObject } from 'react';
import type { ApiDevice, DeviceAction, Device, Snapshot } from '../backend/types';
import { ADMIN_KEYS_URL, ADMIN_MACHINES_URL, API_TOKEN_PREFIX } from '../backend/urls';
import { useAdminDevices } from '../lib/adminDevices';
import { openExternal, withBackend } from '../lib/backend';
import { drawn } from '../lib/drawn';
import { credentialStoreName, displayText, osLabel, relativeTime } from '../lib/format';
import { useNow } from '../lib/hooks';
import { runValue } from '../lib/run';
import { showToast } from '../lib/toast';
import { useAnnounceFailure } from '../ui/announce';
import { firstUsable, nearby, useSuccessor } from '../ui/focus';
import { MenuPortal } from '../ui/menuPortal';
import { Badge, busyButton, Group, OsIcon, PageHead, Row, Spinner } from '../ui/widgets';
import { listItem, Windowed } from '../ui/windowed';

const DEFAULT_ROUTES = ['0.0.0.0/0', '::/0'];
const deviceCount = (n: number) => `${n} ${n === 1 ? 'device' : 'devices'}`;
const hasBoth = (routes: string[] | null) => DEFAULT_ROUTES.every((r) => (routes ?? []).includes(r));
export const offersExitNode = (d: ApiDevice) => hasBoth(d.advertisedRoutes);
export const approvedGateway = (d: ApiDevice) => hasBoth(d.enabledRoutes);

export function sortAdmin(list: ApiDevice[], selfId: string): ApiDevice[] {
  // One collator for the whole sort: comparing with localeCompare builds one for each pair.
  const { compare } = new Intl.Collator();
  return [...list].sort((a, b) => {
    const sa = a.nodeId === selfId ? 0 : 1;
    const sb = b.nodeId === selfId ? 0 : 1;
    return sa - sb || compare(a.hostname, b.hostname);
  });
}

type Confirm = { nodeId: string; hostname: string; action: 'deauthorize' | 'remove' };
type Act = (nodeId: string, action: DeviceAction, success: string) => Promise<void>;

/** What a device's row shows, as plain values: a row whose values are equal is not drawn again. */
type AdminView = {
  nodeId: string; hostname: string; os: string; user: string; self: boolean; online: boolean;
  seen: string; authorized: boolean; offers: boolean; approved: boolean; keyExpiryDisabled: boolean;
  expiry: string | null;
};

function adminView(d: ApiDevice, selfId: string, now: number): AdminView {
  const online = d.connectedToControl === true;
  const ago = !online && d.lastSeen ? relativeTime(d.lastSeen, now) : '';
  return {
    nodeId: d.nodeId, hostname: d.hostname, os: d.os, user: d.user, self: d.nodeId === selfId, online,
    seen: online ? 'Online' : ago ? `Seen ${ago}` : 'Offline',
    authorized: d.authorized, offers: offersExitNode(d), approved: approvedGateway(d),
    keyExpiryDisabled: d.keyExpiryDisabled,
    expiry: !d.keyExpiryDisabled && d.expires ? `Key expires ${relativeTime(d.expires, now)}` : null,
  };
}

export function Devices({ snap }: { snap: Snapshot }) {
  const now = useNow(30_000);
  const hasKey = snap.hasApiKey;
  const { list: adminList, loading, error: loadError, load } = useAdminDevices(hasKey);
  const [pendingConfirm, setPendingConfirm] = useState<Confirm | null>(null);
  // The row that last had the focus (its menu's too): it stays drawn wherever the list scrolls.
  const [focusedRow, setFocusedRow] = useState<string | null>(null);
  const t = snap.tailscale;
  const sorted = useMemo(() => adminList && sortAdmin(adminList, t.selfId), [adminList, t.selfId]);
  const adminKeys = useMemo(() => sorted?.map((d) => d.nodeId) ?? [], [sorted]);

  useAnnounceFailure(hasKey ? loadError : null);
  const listHeading = useRef<HTMLHeadingElement>(null);
  // A dialog that can no longer be confirmed (its device left the list read again, or the token
  // was removed) closes and says why, and the focus goes on as from its row.
  const leftList = pendingConfirm != null && adminList != null
    && !adminList.some((d) => d.nodeId === pendingConfirm.nodeId);
  const closedBy = pendingConfirm == null ? null
    : !hasKey ? 'The API access token was removed'
      : leftList ? `${pendingConfirm.hostname} is no longer in your tailnet` : null;
  useEffect(() => {
    if (!closedBy) return;
    setPendingConfirm(null);
    showToast('info', closedBy);
  }, [closedBy]);

  const act = useCallback<Act>(async (nodeId, action, success) => {
    await runValue(() => withBackend((b) => b.deviceAction(nodeId, action)), success);
    void load();
  }, [load]);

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
          <OtherDevices devices={snap.devices} now={now} />
          <Group title="Manage access" footer={<>
            Without a token, approve and remove devices in the{' '}
            <button type="button" className="link inline" onClick={() => openExternal(ADMIN_MACHINES_URL)}>Tailscale admin console</button>.
          </>}>
            <TokenForm platform={snap.platform} onSaved={() => void load()} replacedBy={listHeading} />
          </Group>
        </>
      )}

      {hasKey && (
        <Group title="All devices" footer="Changes apply to your whole tailnet right away." headingRef={listHeading}
          end={sorted && <span className="count">{deviceCount(sorted.length)}</span>}>
          {loadError && <p className="empty error-text">{loadError}</p>}
          {!sorted && loading && <div className="loading-block"><Spinner size={24} label="Loading devices" /></div>}
          {sorted && (
            <Windowed keys={adminKeys} pinned={[focusedRow, pendingConfirm?.nodeId]} label="All devices"
              row={(i) => (
                <AdminRow key={adminKeys[i]} {...adminView(sorted[i], t.selfId, now)} listHeading={listHeading}
                  act={act} confirm={setPendingConfirm} focused={setFocusedRow} index={i} size={adminKeys.length} />
              )} />
          )}
        </Group>
      )}

      <ConfirmDialog pending={closedBy ? null : pendingConfirm} onClose={() => setPendingConfirm(null)}
        onConfirm={(c) => {
          setPendingConfirm(null);
          void (c.action === 'remove'
            ? act(c.nodeId, 'remove', `${c.hostname} removed`)
            : act(c.nodeId, 'deauthorize', `Access revoked for ${c.hostname}`));
        }} />
    </>
  );
}

/** The tailnet's devices as this computer's Tailscale sees them, for a view without a token. */
function OtherDevices({ devices, now }: { devices: Device[]; now: number }) {
  const keys = useMemo(() => devices.map((d) => d.id), [devices]);
  return (
    <Group title="Other devices"
      end={<span className="count">{devices.filter((d) => d.online).length} online · {deviceCount(devices.length)}</span>}>
      {devices.length === 0 && <p className="empty">No other devices in your tailnet yet.</p>}
      <Windowed keys={keys} pinned={[]} label="Other devices" row={(i) => {
        const d = devices[i];
        return (
          <PeerRow key={d.id} index={i} size={devices.length} name={d.name} os={d.os}
            description={d.online
              ? `${osLabel(d.os)} · ${d.ip}`
              : `Offline${d.lastSeen ? ` · seen ${relativeTime(d.lastSeen, now)}` : ''}`}
            badge={d.isGateway ? 'gateway' : d.active ? 'active' : null} />
        );
      }} />
    </Group>
  );
}

const PeerRow = memo(function PeerRow({ index, size, name, os, description, badge }: {
  index: number; size: number; name: string; os: string; description: string; badge: 'gateway' | 'active' | null;
}) {
  return (
    <Row item={listItem(index, size)} icon={<OsIcon os={os} />} label={name} description={description}
      trailing={badge === 'gateway' ? <Badge tone="ok">Gateway</Badge> : badge === 'active' ? <Badge>Active</Badge> : undefined} />
  );
});

const AdminRow = memo(function AdminRow(props: AdminView & {
  listHeading: RefObject<HTMLHeadingElement | null>; act: Act; confirm: (c: Confirm) => void;
  focused: (nodeId: string) => void; index: number; size: number;
}) {
  const { nodeId, hostname: h, self, online, offers, approved, act, confirm, focused, listHeading } = props;
  drawn('admin-row', h);
  // A row that goes, its menu open or not, hands the focus to the row that takes its place, else
  // the one before it, else the list's heading.
  const ref = useRef<HTMLDivElement>(null);
  const goes = useSuccessor((place) => nearby(place) ?? listHeading.current, ref);
  const approve = () => void act(nodeId, 'approve-gateway', `${h} approved as a gateway`);
  return (
    <div className="row admin-row" {...listItem(props.index, props.size)} ref={ref} onFocus={(e) => {
      goes.onFocus(e);
      focused(nodeId);
    }}>
      <span className="row-icon"><OsIcon os={props.os} self={self} /></span>
      <span className="row-text">
        <span className="row-label">{h}{self && <> <Badge tone="info">This device</Badge></>}</span>
        <span className="row-desc">
          <span className="dot" data-lit={online ? '' : undefined} aria-hidden />
          {props.seen} · {osLabel(props.os)}{props.user ? ` · ${props.user}` : ''}
        </span>
        <span className="tags">
          {!props.authorized && <Badge tone="danger">Access revoked</Badge>}
          {offers && (approved ? <Badge tone="ok">Gateway</Badge> : <Badge tone="warn">Gateway · needs approval</Badge>)}
          {props.keyExpiryDisabled ? <Badge>Key never expires</Badge> : props.expiry ? <Badge>{props.expiry}</Badge> : null}
        </span>
      </span>
      {offers && !approved && (
        <button type="button" className="btn small primary" onClick={approve}>Approve</button>
      )}
      {/* The menu's parts are made when it opens and taken away when it closes. */}
      <Menu.Root lazyMount unmountOnExit onSelect={(e) => {
        switch (e.value) {
          case 'approve': approve(); break;
          case 'revoke-gw': void act(nodeId, 'revoke-gateway', `Gateway approval removed from ${h}`); break;
          case 'expiry-on': void act(nodeId, 'enable-key-expiry', 'Key expiry turned on'); break;
          case 'expiry-off': void act(nodeId, 'disable-key-expiry', 'Key expiry turned off'); break;
          case 'deauthorize': confirm({ nodeId, hostname: h, action: 'deauthorize' }); break;
          case 'authorize': void act(nodeId, 'authorize', `${h} authorized`); break;
          case 'remove': confirm({ nodeId, hostname: h, action: 'remove' }); break;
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
              {props.keyExpiryDisabled
                ? <Menu.Item value="expiry-on" className="menu-item">Turn on key expiry</Menu.Item>
                : <Menu.Item value="expiry-off" className="menu-item">Never expire this device's key</Menu.Item>}
              <Menu.Separator className="menu-sep" />
              {props.authorized
                ? <Menu.Item value="deauthorize" className="menu-item danger" disabled={self}>Revoke access…</Menu.Item>
                : <Menu.Item value="authorize" className="menu-item">Restore access</Menu.Item>}
              <Menu.Item value="remove" className="menu-item danger" disabled={self}>Remove from tailnet…</Menu.Item>
            </Menu.Content>
          </Menu.Positioner>
        </MenuPortal>
      </Menu.Root>
    </div>
  );
});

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

function ConfirmDialog(props: {
  pending: Confirm | null; onClose: () => void; onConfirm: (c: Confirm) => void;
}) {
  const { pending, onClose, onConfirm } = props;
  // Keep the last texts while the dialog animates closed.
  const last = useRef<Confirm | null>(null);
  if (pending) last.current = pending;
  const c = last.current;
  const text = c ? CONFIRM[c.action] : null;
  return (
    <Dialog.Root role="alertdialog" open={pending != null} onOpenChange={(d) => !d.open && onClose()}>
      <Portal>
        <Dialog.Backdrop className="backdrop" />
        <Dialog.Positioner className="positioner">
          <Dialog.Content className="dialog">
            {c && text && (
              <>
                <Dialog.Title className="dialog-title">{text.title(c.hostname)}</Dialog.Title>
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

/** `replacedBy`: what takes the focus once the form is replaced (the saved token's list). */
function TokenForm({ platform, onSaved, replacedBy }: {
  platform: string; onSaved: () => void; replacedBy: RefObject<HTMLElement | null>;
}) {
  // A saved token empties the field, which disables Save: the field takes the focus until the
  // form is replaced.
  const input = useRef<HTMLInputElement>(null);
  const goes = useSuccessor(() => firstUsable(replacedBy.current, input.current));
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
  useAnnounceFailure(error);
  return (
    <form className="token-form" {...goes} onSubmit={(e) => {
      e.preventDefault();
      if (!saving) void submit();
    }}>
      <Field.Root invalid={error != null} className="field">
        <PasswordInput.Root className="password">
          <PasswordInput.Label className="field-label">Tailscale API access token</PasswordInput.Label>
          <PasswordInput.Control className="password-control">
            <PasswordInput.Input ref={input} className="input" placeholder={`${API_TOKEN_PREFIX}…`} spellCheck={false} autoComplete="off"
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
        {/* Told once, by the page's region for failures: this one appears with its text. */}
        {error != null && <Field.ErrorText className="field-error" aria-live="off">{error}</Field.ErrorText>}
      </Field.Root>
      <div className="form-actions">
        <button type="submit" className="btn small primary" disabled={text.trim() === ''}
          aria-disabled={saving || undefined} aria-busy={saving || undefined}>
          {saving ? <Spinner /> : <KeyRound size={14} aria-hidden />} Save token
        </button>
        <button type="button" className="btn small text" onClick={() => openExternal(ADMIN_KEYS_URL)}>
          Create a token <ExternalLink size={14} aria-hidden />
        </button>
      </div>
    </form>
  );
}
