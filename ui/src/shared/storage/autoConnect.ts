// Whether to connect automatically at start. On by default: the first start
// inside the program's window writes it as on.
import { inShell, type Json } from "../bridge";
import { accountWritable, signInNow } from "../signInState";
import { localGet, localSet } from "./browserStorage";
import { localKeys, storeKeys } from "./keys";
import { storeGet, storeUpdate, warnStoreFile } from "./storeFile";

/** A stored JSON value's truth: false, 0 and the empty text are off, all else on. */
export function storedTruth(value: Json): boolean {
  return value !== false && value !== 0 && value !== "";
}

/** The browser-storage text: yes/no words in any case and blanks; absent or unknown is on. */
export function parseAutoConnectText(text: string | null): boolean {
  if (text === null) return true;
  const t = text.trim().toLowerCase();
  return !(t === "false" || t === "0" || t === "no");
}

export async function getAutoConnect(): Promise<boolean> {
  if (inShell) {
    const askedFor = signInNow();
    try {
      const v = await storeGet(storeKeys.autoConnect);
      if (v === undefined || v === null) {
        // Absent because the login went meanwhile: no default for a sign-in that has ended.
        if (accountWritable(askedFor)) await storeUpdate([[storeKeys.autoConnect, true]]);
        return true;
      }
      return storedTruth(v);
    } catch (e) {
      warnStoreFile(e);
    }
  }
  return parseAutoConnectText(localGet(localKeys.autoConnect));
}

export async function setAutoConnect(on: boolean): Promise<void> {
  if (inShell) {
    try {
      await storeUpdate([[storeKeys.autoConnect, on]]);
      return;
    } catch (e) {
      warnStoreFile(e);
    }
  }
  localSet(localKeys.autoConnect, on ? "true" : "false");
}
