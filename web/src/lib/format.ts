import type { Check, Policies, PublicIp } from '../backend/types';

const half = (x: number) => Math.floor(x + 0.5);

export function formatDuration(ms: number): string {
  const t = Math.max(0, Math.floor(ms / 1000));
  const d = Math.floor(t / 86_400);
  const h = Math.floor((t % 86_400) / 3_600);
  const m = Math.floor((t % 3_600) / 60);
  const s = t % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  if (d > 0) return `${d}d ${h}h`;
  if (h > 0) return `${h}h ${two(m)}m`;
  if (m > 0) return `${m}m ${two(s)}s`;
  return `${s}s`;
}

function toMillis(time: number | string | null | undefined): number | null {
  if (time == null || time === '') return null;
  if (typeof time === 'number') return Number.isFinite(time) ? time : null;
  const ms = Date.parse(time);
  return Number.isNaN(ms) ? null : ms;
}

export function relativeTime(time: number | string | null | undefined, now: number = Date.now()): string {
  const ms = toMillis(time);
  if (ms == null) return '';
  const diff = now - ms;
  const abs = Math.abs(diff);
  if (abs < 45_000) return 'just now';
  const minutes = half(abs / 60_000);
  let text: string;
  if (minutes < 60) text = `${minutes} min`;
  else if (minutes < 1_440) text = `${half(minutes / 60)} h`;
  else text = `${half(minutes / 1_440)} d`;
  return diff < 0 ? `in ${text}` : `${text} ago`;
}

export function osLabel(os: string | null | undefined): string {
  const v = (os ?? '').toLowerCase();
  switch (v) {
    case 'macos':
    case 'darwin': return 'Mac';
    case 'windows': return 'Windows';
    case 'linux': return 'Linux';
    case 'ios': return 'iPhone or iPad';
    case 'android': return 'Android';
    case '': return 'Device';
    default: return os as string;
  }
}

export function credentialStoreName(platform: string): string {
  return platform === 'windows' ? 'Windows Credential Manager' : 'the system keyring';
}

export type OsIconName = 'server' | 'phone' | 'monitor' | 'laptop';

/** This computer is drawn as a computer, though peers running Linux are drawn as servers. */
export function selfIconName(os: string | null | undefined): OsIconName {
  return (os ?? '').toLowerCase() === 'linux' ? 'monitor' : osIconName(os);
}

export function osIconName(os: string | null | undefined): OsIconName {
  const v = (os ?? '').toLowerCase();
  if (v === 'linux') return 'server';
  if (v === 'ios' || v === 'android') return 'phone';
  if (v === 'windows') return 'monitor';
  return 'laptop';
}

export function placeText(ip: PublicIp | null | undefined): string {
  if (!ip) return '';
  const parts = [ip.city, ip.region !== ip.city ? ip.region : '', ip.country];
  return parts.filter((p) => p).join(', ');
}

export function clockText(ts: number): string {
  return new Date(ts).toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
}

function sameLocalDay(a: Date, b: Date): boolean {
  return a.getFullYear() === b.getFullYear() && a.getMonth() === b.getMonth() && a.getDate() === b.getDate();
}

export function dayLabel(ts: number, now: number = Date.now()): string {
  const d = new Date(ts);
  if (sameLocalDay(d, new Date(now))) return 'Today';
  if (sameLocalDay(d, new Date(now - 86_400_000))) return 'Yesterday';
  return d.toLocaleDateString(undefined, { month: 'short', day: 'numeric' });
}

/** The one text a failure is shown as. */
export function displayText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err && typeof err === 'object' && 'message' in err) {
    const m = (err as { message: unknown }).message;
    if (typeof m === 'string' && m !== '') return m;
  }
  return 'Something went wrong.';
}

export function summarize(checks: Check[]): string {
  const fails = checks.filter((c) => c.status === 'fail').length;
  if (fails > 0) return `${fails} problem${fails > 1 ? 's' : ''} found`;
  const warns = checks.filter((c) => c.status === 'warn').length;
  if (warns > 0) return `${warns} thing${warns > 1 ? 's' : ''} to look at`;
  return 'Everything looks good';
}

/** Who manages this device, as the policy names it; blanks name nobody. */
function managerName(p: Pick<Policies, 'managedBy'>): string | null {
  const name = (p.managedBy ?? '').trim();
  return name === '' ? null : name;
}

/** What a forced exit node means for the user, in the policy's own words. */
export function forcedExitNodeText(p: Pick<Policies, 'managedBy'>): string {
  return `${managerName(p) ?? 'Your organization'} sets which exit node this device uses, so Tavilon can't change it.`;
}

export const MANAGED_TITLE = 'Managed by your organization';
