// The reset flow's hand-over between its screens. The e-mail address lives in
// browser storage; the accepted code changes the password, so it lives only
// as long as the program runs: in the page's session storage, with a copy in
// memory for when that storage refuses.
import { localGet, localRemove, localSet, otherLocalKeys } from "../../shared/storage";

const EMAIL = otherLocalKeys.passwordResetEmail;
const CODE = otherLocalKeys.passwordResetCode;

let codeInMemory: string | null = null;

function session(): Storage | null {
  try {
    return window.sessionStorage;
  } catch {
    return null;
  }
}

const present = (v: string | null | undefined): string | null => (typeof v === "string" && v !== "" ? v : null);

export const resetEmail = {
  get: (): string | null => present(localGet(EMAIL)),
  set: (email: string): void => localSet(EMAIL, email),
  remove: (): void => localRemove(EMAIL),
};

export const resetCode = {
  get(): string | null {
    let stored: string | null = null;
    try {
      stored = session()?.getItem(CODE) ?? null;
    } catch {
      // refused: the copy in memory answers
    }
    return present(stored) ?? present(codeInMemory);
  },
  set(code: string): void {
    codeInMemory = code;
    try {
      session()?.setItem(CODE, code);
    } catch {
      // refused: the copy in memory carries it
    }
  },
  remove(): void {
    codeInMemory = null;
    try {
      session()?.removeItem(CODE);
    } catch {
      // nothing was stored there
    }
  },
};

/** Ends the flow: both keys go. */
export function forgetReset(): void {
  resetEmail.remove();
  resetCode.remove();
}
