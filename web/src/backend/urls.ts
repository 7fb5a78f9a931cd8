export const ADMIN_MACHINES_URL = 'https://login.tailscale.com/admin/machines';
export const ADMIN_KEYS_URL = 'https://login.tailscale.com/admin/settings/keys';
export const DOWNLOAD_URL = 'https://tailscale.com/download';
export const DOWNLOAD_LABEL = 'tailscale.com/download';
// Must stay plain http: a network with a sign-in page only intercepts unencrypted requests.
export const CAPTIVE_PROBE_URL = 'http://neverssl.com/';
// The IP-information service the core asks for the public address.
export const IP_INFO_HOST = 'ipinfo.io';
export const API_TOKEN_PREFIX = 'tskey-api-';

/** The page hands the browser nothing but https addresses and the one captive probe. */
export function isOpenableUrl(url: string): boolean {
  if (url === CAPTIVE_PROBE_URL) return true;
  try {
    const u = new URL(url);
    return u.protocol === 'https:' && u.hostname !== '' && u.username === '' && u.password === '';
  } catch {
    return false;
  }
}
