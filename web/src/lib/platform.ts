/**
 * The platform the program names in the page's address (`?platform=linux`), so the first frame
 * is laid out for it before any snapshot arrives. Only a short lower-case name is taken.
 */
export function startPlatform(search: string): string | null {
  const named = new URLSearchParams(search).get('platform');
  return named != null && /^[a-z][a-z0-9]{0,15}$/.test(named) ? named : null;
}
