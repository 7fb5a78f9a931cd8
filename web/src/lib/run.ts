import { displayText } from './format';
import { showToast } from './toast';

/** Runs a user action; reports the outcome in a toast; true when it succeeded. */
export async function runConfirm(action: () => Promise<unknown>, success?: string): Promise<boolean> {
  try {
    await action();
  } catch (err) {
    showToast('error', displayText(err));
    return false;
  }
  if (success) showToast('success', success);
  return true;
}

/** Like runConfirm, but hands back the action's value (undefined on failure). */
export async function runValue<T>(action: () => Promise<T>, success?: string): Promise<T | undefined> {
  let value: T;
  try {
    value = await action();
  } catch (err) {
    showToast('error', displayText(err));
    return undefined;
  }
  if (success) showToast('success', success);
  return value;
}
