// The user's notification switch, in browser storage: absent means on, any
// text but "true" means off.
import { localGet, localSet, otherLocalKeys } from "../../shared/storage";

const KEY = otherLocalKeys.notificationsEnabled;

export function notificationsEnabled(): boolean {
  const v = localGet(KEY);
  return v === null || v === "true";
}

export function setNotificationsEnabled(on: boolean): void {
  localSet(KEY, on ? "true" : "false");
}
