import { Dialog } from '@ark-ui/react/dialog';
import { Portal } from '@ark-ui/react/portal';
import { createListCollection, Select } from '@ark-ui/react/select';
import {
  Bell, Check, ChevronDown, Coffee, Download, Globe, House, KeyRound, LogIn, LogOut, MonitorCog, Network,
  Power, RefreshCw, Trash, X, Zap,
} from 'lucide-react';
import { useEffect, useId, useRef, useState, type KeyboardEvent, type RefObject } from 'react';
import type { Mode, OnGatewayLost, SettingsPatch, Snapshot } from '../backend/types';
import { IP_INFO_HOST } from '../backend/urls';
import { withBackend } from '../lib/backend';
import { credentialStoreName } from '../lib/format';
import { runConfirm, runValue } from '../lib/run';
import { showToast } from '../lib/toast';
import { CommandToType } from '../ui/command';
import { useSuccessor } from '../ui/focus';
import { Group, Notice, PageHead, Row, SwitchRow } from '../ui/widgets';
import { MenuPortal } from '../ui/menuPortal';

export { credentialStoreName };

/**
 * Shows a new value at once; goes back to the core's value of that moment when refused. Unlike
 * React's useOptimistic, an accepted value stays shown until the core's value changes.
 */
function useRevertOnRefusal<T>(value: T): [T, (next: T, run: () => Promise<boolean>) => void] {
  const [shown, setShown] = useState(value);
  useEffect(() => setShown(value), [value]);
  const change = (next: T, run: () => Promise<boolean>) => {
    const before = value;
    setShown(next);
    void run().then((ok) => { if (!ok) setShown(before); });
  };
  return [shown, change];
}

const lostCollection = createListCollection({
  items: [
    { label: 'Wait for it', value: 'wait' },
    { label: 'Use local internet', value: 'local' },
  ],
});

const MODES: { value: Mode; label: string }[] = [{ value: 'client', label: 'Client' }, { value: 'host', label: 'Host' }];
const STEP: Record<string, number> = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

/**
 * Two buttons, one pressed. Changing the mode changes the whole app, so the arrow keys only move
 * the focus; Enter or Space chooses.
 */
function ModeControl({ value, onChoose }: { value: Mode; onChoose: (m: Mode) => void }) {
  const items = useRef<(HTMLButtonElement | null)[]>([]);
  const chosen = Math.max(0, MODES.findIndex((m) => m.value === value));
  const [focus, setFocus] = useState(chosen);
  useEffect(() => setFocus(chosen), [chosen]);
  const onKeyDown = (e: KeyboardEvent, i: number) => {
    const n = MODES.length;
    const next = e.key === 'Home' ? 0 : e.key === 'End' ? n - 1 : STEP[e.key] ? (i + STEP[e.key] + n) % n : -1;
    if (next < 0) return;
    e.preventDefault();
    setFocus(next);
    items.current[next]?.focus();
  };
  return (
    <div className="segment" role="group" aria-labelledby="mode-label">
      <span className="segment-indicator" data-index={chosen} aria-hidden />
      {MODES.map((m, i) => (
        <button key={m.value} type="button" className="segment-item" ref={(el) => { items.current[i] = el; }}
          aria-pressed={i === chosen} tabIndex={i === focus ? 0 : -1}
          onKeyDown={(e) => onKeyDown(e, i)} onClick={() => onChoose(m.value)}>
          {m.label}
        </button>
      ))}
    </div>
  );
}

/**
 * Where the desktop has no password prompt, signing in with another account is a command to type
 * (the core refuses to run it): shown selectable with Copy, as the operator step shows its own,
 * until the user closes it (Escape too) or the sign-in has changed the account. The focus goes into
 * it when it opens, and back to `opener` when it goes.
 */
function OtherAccountCommand(props: {
  command: string; onClose: () => void; opener: RefObject<HTMLElement | null>;
}) {
  const { command, onClose, opener } = props;
  const box = useRef<HTMLDivElement>(null);
  const noteId = useId();
  useEffect(() => box.current?.focus(), []);
  const goes = useSuccessor(() => opener.current);
  return (
    <div className="command-panel" role="group" aria-labelledby={noteId} tabIndex={-1} ref={box} {...goes}
      onKeyDown={(e) => {
        if (e.key !== 'Escape') return;
        e.preventDefault();
        onClose();
      }}>
      <div className="command-panel-head">
        <p className="note" id={noteId}>To sign in with another account, run this in a terminal:</p>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          <X size={16} aria-hidden />
        </button>
      </div>
      <CommandToType command={command} />
    </div>
  );
}

export function SettingsView({ snap }: { snap: Snapshot }) {
  const s = snap.settings;
  const t = snap.tailscale;
  // The account the sign-in command was shown for; the command goes once the account changes.
  const [typingFor, setTypingFor] = useState<string | null>(null);
  useEffect(() => {
    if (typingFor != null && typingFor !== t.loginName) setTypingFor(null);
  }, [typingFor, t.loginName]);
  const otherAccount = useRef<HTMLElement>(null);
  const typeToSignIn = !snap.desktop.passwordPrompt && snap.desktop.loginCommand !== '';
  const [mode, changeMode] = useRevertOnRefusal<Mode>(snap.mode ?? 'client');
  const [lost, changeLost] = useRevertOnRefusal<OnGatewayLost>(s.onGatewayLost);
  const [signOutOpen, setSignOutOpen] = useState(false);

  const patch = (p: SettingsPatch) => runConfirm(() => withBackend((b) => b.updateSettings(p)));
  const sw = (key: keyof SettingsPatch) => (v: boolean) => patch({ [key]: v } as SettingsPatch);

  const exportLog = async () => {
    const path = await runValue(() => withBackend((b) => b.exportLogs()));
    if (path) showToast('success', 'Log exported', path);
  };

  return (
    <>
      <PageHead title="Settings" />

      {/* The switches show what is stored: say why a change would not stay. */}
      {snap.store.trouble && <Notice tone="danger" title="Changes aren't saved" body={snap.store.trouble} />}

      <Group label="Mode" footer="Client connects this computer to a gateway. Host makes this computer the gateway for your other devices.">
        <div className="row">
          <span className="row-icon"><MonitorCog size={18} aria-hidden /></span>
          <span className="row-text"><span className="row-label" id="mode-label">Mode</span></span>
          <ModeControl value={mode} onChoose={(next) => {
            if (next === mode) return;
            changeMode(next, () => runConfirm(() => withBackend((b) => b.setMode(next))));
          }} />
        </div>
      </Group>

      <Group title="General">
        <SwitchRow icon={<Power size={18} aria-hidden />} label="Open at login"
          description={snap.desktop.trayShown
            ? 'Starts quietly in the menu bar or tray'
            // Without a tray the start at login shows nothing: say where to find Tavilon.
            : 'Tavilon starts without a window when you sign in. Open it from the application menu.'}
          checked={snap.autostart}
          onChange={(v) => runConfirm(() => withBackend((b) => b.setAutostart(v)))} />
        <SwitchRow icon={<Bell size={18} aria-hidden />} label="Notifications"
          description="When you connect, disconnect or the gateway drops" checked={s.notifications}
          onChange={sw('notifications')} />
        <SwitchRow icon={<Globe size={18} aria-hidden />} label="Show exit address"
          description={`Looks up your public IP and city with ${IP_INFO_HOST}`} checked={s.checkPublicIp}
          onChange={sw('checkPublicIp')} />
      </Group>

      {snap.mode !== 'host' && (
        <Group title="Connection">
          <SwitchRow icon={<Zap size={18} aria-hidden />} label="Connect when Tavilon starts"
            description="Restores your last connection after a restart" checked={s.autoConnect}
            onChange={sw('autoConnect')} />
          <SwitchRow icon={<RefreshCw size={18} aria-hidden />} label="Reconnect automatically"
            description="After sleep, Wi-Fi changes and outages" checked={s.autoReconnect}
            onChange={sw('autoReconnect')} />
          <SwitchRow icon={<House size={18} aria-hidden />} label="Allow local network access"
            description="Keep printers, NAS and other local devices reachable" checked={s.allowLan}
            onChange={sw('allowLan')} />
          <div className="row select-row">
            <span className="row-icon"><Network size={18} aria-hidden /></span>
            <Select.Root className="select" collection={lostCollection} value={[lost]}
              positioning={{ placement: 'bottom-end', sameWidth: false }}
              onValueChange={(d) => {
                const next = d.value[0] as OnGatewayLost | undefined;
                if (!next || next === lost) return;
                changeLost(next, () => patch({ onGatewayLost: next }));
              }}>
              <span className="row-text">
                <Select.Label className="row-label">When the gateway is offline</Select.Label>
                <span className="row-desc">
                  {lost === 'wait' ? "Internet pauses until it's back" : "Uses this network until it's back"}
                </span>
              </span>
              <Select.Control>
                <Select.Trigger className="select-trigger">
                  <Select.ValueText />
                  <ChevronDown size={14} aria-hidden />
                </Select.Trigger>
              </Select.Control>
              <MenuPortal>
                <Select.Positioner>
                  <Select.Content className="menu">
                    {lostCollection.items.map((item) => (
                      <Select.Item key={item.value} item={item} className="menu-item">
                        <Select.ItemText>{item.label}</Select.ItemText>
                        {/* The current value is marked by a shape, not by colour alone. */}
                        <Select.ItemIndicator className="menu-check"><Check size={16} aria-hidden /></Select.ItemIndicator>
                      </Select.Item>
                    ))}
                  </Select.Content>
                </Select.Positioner>
              </MenuPortal>
              <Select.HiddenSelect />
            </Select.Root>
          </div>
        </Group>
      )}

      {snap.mode === 'host' && (
        <Group title="Gateway">
          <SwitchRow icon={<Coffee size={18} aria-hidden />} label="Keep this computer awake"
            description="Blocks sleep while sharing, so the gateway stays online" checked={s.keepAwake}
            onChange={sw('keepAwake')} />
          <SwitchRow icon={<RefreshCw size={18} aria-hidden />} label="Recover automatically"
            description="Turns Tailscale back on if it stops" checked={s.autoReconnect}
            onChange={sw('autoReconnect')} />
          {snap.platform === 'linux'
            ? (
              <SwitchRow icon={<Power size={18} aria-hidden />} label="Run unattended"
                description="Tailscale runs as a system service on Linux" checked disabled
                onChange={async () => false} />
            )
            : (
              <SwitchRow icon={<Power size={18} aria-hidden />} label="Run unattended"
                description="Keeps Tailscale running when no one is logged in" checked={s.unattended}
                onChange={sw('unattended')} />
            )}
        </Group>
      )}

      <Group title="Account">
        <Row icon={<LogIn size={18} aria-hidden />} label={t.loginName || 'Not signed in'}
          description={t.tailnet ? `Tailnet ${t.tailnet}` : 'Tailscale account'} />
        <Row icon={<RefreshCw size={18} aria-hidden />} label="Use a different Tailscale account" chevron
          ref={otherAccount}
          onPress={() => {
            if (typeToSignIn) setTypingFor(t.loginName);
            else void runValue(() => withBackend((b) => b.signIn(true)));
          }} />
        {typingFor != null && typingFor === t.loginName && (
          <OtherAccountCommand command={snap.desktop.loginCommand} onClose={() => setTypingFor(null)}
            opener={otherAccount} />
        )}
        <Row icon={<LogOut size={18} aria-hidden />} label="Sign out of Tailscale" tone="danger"
          onPress={() => setSignOutOpen(true)} />
      </Group>

      {snap.hasApiKey && (
        <Group title="Administration" footer={`The token is stored in ${credentialStoreName(snap.platform)}.`}>
          <Row icon={<KeyRound size={18} aria-hidden />} label="API access token saved"
            end={<button type="button" className="btn small"
              onClick={() => void runValue(() => withBackend((b) => b.clearApiKey()), 'Token removed')}>Remove</button>} />
        </Group>
      )}

      <Group title="Diagnostic logs">
        <Row icon={<Download size={18} aria-hidden />} label="Export log" description="A text file you can send to support"
          chevron onPress={() => void exportLog()} />
        <Row icon={<Trash size={18} aria-hidden />} label="Clear log"
          onPress={() => void runValue(() => withBackend((b) => b.clearEvents()), 'Log cleared')} />
      </Group>

      <p className="about">
        Tavilon {snap.appVersion}{t.version ? ` · Tailscale ${t.version}` : ''}
        <br />
        Your traffic is encrypted end to end by Tailscale. Tavilon never sees or stores it.
      </p>

      <Dialog.Root role="alertdialog" open={signOutOpen} onOpenChange={(d) => setSignOutOpen(d.open)}>
        <Portal>
          <Dialog.Backdrop className="backdrop" />
          <Dialog.Positioner className="positioner">
            <Dialog.Content className="dialog">
              <Dialog.Title className="dialog-title">Leave your tailnet?</Dialog.Title>
              <Dialog.Description className="dialog-desc">
                {'Signing out of Tailscale disconnects this computer. '}
                {snap.mode === 'host'
                  ? 'Devices using it as their gateway lose their connection.'
                  : "You'll need to sign in again to reconnect."}
              </Dialog.Description>
              <div className="dialog-actions">
                <Dialog.CloseTrigger className="btn secondary">Cancel</Dialog.CloseTrigger>
                <button type="button" className="btn danger" data-agent-confirm="Signs this computer out of Tailscale"
                  onClick={() => {
                    setSignOutOpen(false);
                    void runValue(() => withBackend((b) => b.signOut()), 'Signed out');
                  }}>
                  Sign out now
                </button>
              </div>
            </Dialog.Content>
          </Dialog.Positioner>
        </Portal>
      </Dialog.Root>
    </>
  );
}
