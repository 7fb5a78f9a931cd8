/**
 * Puts `text` on the clipboard; true when it got there. Where the page may not write it (an older
 * web view), the text in `shown` is selected and the editing command copies it; failing that, it
 * stays selected for the user to copy.
 */
export async function copyText(text: string, shown: HTMLElement | null): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    // Fall through to the selection.
  }
  if (!shown) return false;
  const range = document.createRange();
  range.selectNodeContents(shown);
  const selection = window.getSelection();
  selection?.removeAllRanges();
  selection?.addRange(range);
  try {
    return document.execCommand('copy');
  } catch {
    return false;
  }
}
