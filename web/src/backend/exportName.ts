/** Proposed export file name; the date is the UTC date, not the local one. */
export function exportFileName(now: Date = new Date()): string {
  return `Tavilon-log-${now.toISOString().slice(0, 10)}.txt`;
}
