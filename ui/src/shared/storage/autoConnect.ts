// Whether to connect automatically at start. On by default: the first start
// inside the program's window writes it as on.
import { inShell, type Json } from "../bridge";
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

// A sign-out removes the stored choice together with the login. Screens keep
// re-reading it while the login goes (and a read may be answered only after
// the removal): none of those may write the default back, or the store file
// keeps a trace of the account. A new sign-in lifts this.
let defaultWritable = true;

/** Whether a read that finds no stored choice writes the default. */
export function writeAutoConnectDefault(on: boolean): void {
  defaultWritable = on;
}

export async function getAutoConnect(): Promise<boolean> {
  if (inShell) {
    try {
      const v = await storeGet(storeKeys.autoConnect);
      if (v === undefined || v === null) {
        if (defaultWritable) await storeUpdate([[storeKeys.autoConnect, true]]);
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
