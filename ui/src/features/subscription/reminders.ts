// The reminder notifications 7, 3 and 1 days before the end and at the end,
// each once per subscription period. A reminder counts as shown only once the
// notification went out, so a refused or failed one is tried again.
import type { SubscriptionInfo } from "../../shared/api";
import { inShell, notification } from "../../shared/bridge";
import { localGet, localSet } from "../../shared/storage";
import { ensureNotificationPermission, notificationsEnabled } from "../notifications";
import { debug, debugEventOnly, messageOf } from "./diagnostics";
import { REMINDER_TITLE, reminderBodies, reminderCycleKey, reminderMarkKey, reminderStage } from "./rules";

const P = "[subscriptionNotifications]";

// Reminders whose notification is on its way. Two refreshes close together
// (a sign-in starts two) would each read "not shown" before the other's send
// had ended; the stored mark still waits for a send that went out.
const sending = new Set<string>();

export async function maybeNotifySubscriptionReminder(subscription: SubscriptionInfo | null | undefined): Promise<void> {
  debug(`${P} called`, subscription ?? null);
  if (!inShell) {
    debug(`${P} skip: not running in the application shell`);
    return;
  }
  if (!subscription) {
    debug(`${P} skip: no subscription`);
    return;
  }
  const enabled = notificationsEnabled();
  debug(`${P} notifications enabled =`, enabled);
  if (!enabled) {
    debug(`${P} skip: notifications disabled`);
    return;
  }
  const cycleKey = reminderCycleKey(subscription);
  const stage = reminderStage(subscription);
  debug(`${P} cycleKey =`, cycleKey);
  debug(`${P} stage =`, stage);
  if (!cycleKey || !stage) {
    debug(`${P} skip: no cycleKey or stage`);
    return;
  }
  const mark = reminderMarkKey(cycleKey, stage);
  const alreadyShown = localGet(mark) === "1";
  debug(`${P} alreadyShown =`, alreadyShown);
  if (alreadyShown) {
    debug(`${P} skip: already shown`);
    return;
  }
  if (sending.has(mark)) {
    debug(`${P} skip: already being sent`);
    return;
  }
  sending.add(mark);
  try {
    const granted = await ensureNotificationPermission();
    debug(`${P} permission granted =`, granted);
    if (!granted) {
      debug(`${P} skip: permission not granted`);
      return;
    }
    const notice = { title: REMINDER_TITLE, body: reminderBodies[stage] };
    debug(`${P} sending notification`, notice);
    try {
      await notification.notify(notice.title, notice.body);
    } catch (e) {
      console.error(`${P} sendNotification failed:`, e);
      debugEventOnly(`${P} sendNotification failed: ${messageOf(e)}`);
      return;
    }
    localSet(mark, "1");
    debug(`${P} notification sent and marked shown`);
  } finally {
    sending.delete(mark);
  }
}
