// Sending one notification. It goes through the program's notification add-on
// rather than the page's Notification object, which would hide a failed send.
import { inShell, notification } from "../../shared/bridge";
import { notificationsEnabled } from "./setting";

type PagePermission = "default" | "granted" | "denied";
interface PageNotification {
  readonly permission: PagePermission;
  requestPermission(): Promise<PagePermission>;
}

function pageNotification(): PageNotification | undefined {
  return (window as unknown as { Notification?: PageNotification }).Notification;
}

/** Whether notifications may be shown, asking the user when not yet decided. */
export async function ensureNotificationPermission(): Promise<boolean> {
  if (!inShell) return false;
  const page = pageNotification();
  const state = page?.permission ?? "default";
  let permitted = state === "default" ? await notification.isPermissionGranted() : state === "granted";
  if (!permitted) {
    const answer = page ? await page.requestPermission() : await notification.requestPermission();
    permitted = answer === "granted";
  }
  return permitted;
}

/** Sends one notification when the switch is on and permission is given; a failed send rejects. */
export async function notify(title: string, body: string): Promise<void> {
  if (!inShell || !notificationsEnabled()) return;
  if (!(await ensureNotificationPermission())) return;
  await notification.notify(title, body);
}
