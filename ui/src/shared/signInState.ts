// The page's one view of whether the user is signed in (a bearer token is
// stored), shared by the route guards and both providers. The token is read
// once, and once more on each announced sign-in change, however many follow
// it: separate reads side by side raced one another while a token of an
// earlier release was being moved into the secret store, and one of them then
// found it in neither place.
//
// It also says which sign-in the page is on, and with that whether a value
// of the account may still be written: whatever a read or a reply begun for
// one sign-in would write back (the auto-connect default, the home cache, an
// account's state) is dropped once that sign-in has ended, so no trace of an
// account outlives its login or lands on the next one.
import { createContext, useSyncExternalStore } from "react";
// The storage layer asks this module whether a value of the account may be
// written: this one takes from it only what needs nothing of itself back.
import { AUTH_CHANGED_EVENT } from "./storage/keys";
import { readBearerToken } from "./storage/secrets";

/** Names one sign-in of the page: a new one begins with every login stored and every login removed. */
export type SignInId = number;
let session: { id: SignInId; removed: boolean } = { id: 0, removed: false };

/** The sign-in the page is on now; a write begun for it carries this. */
export const signInNow = (): SignInId => session.id;

/**
 * Whether a value of the account begun under `id` may be written: the page is
 * still on that sign-in and its login has not been removed. Until the first
 * sign-in change of a page, values are written (a first start's defaults).
 */
export const accountWritable = (id: SignInId = session.id): boolean => id === session.id && !session.removed;

/** A login was stored: the sign-in of a new account, or the same one anew. */
export function loginStored(): void {
  session = { id: session.id + 1, removed: false };
}

/** The login is gone: nothing of it is written any more, until the next sign-in. */
export function loginRemoved(): void {
  session = { id: session.id + 1, removed: true };
}

/** undefined until the first read has answered. */
export type SignedIn = boolean | undefined;

let signedIn: SignedIn = undefined;
// The last read found a login stored in a locked keyring: signed out for the
// guards, who cannot use it, but not "no login", which the welcome screen says.
let locked = false;
// Each read bears a number: a slow older read never overwrites a newer one.
let latest = 0;
const followers = new Set<() => void>();
// The last answer, with the number of its read.
let answered: { read: number; signedIn: boolean } | null = null;
const waiters = new Set<() => void>();

function read(): void {
  const mine = ++latest;
  void readBearerToken().then((token) => {
    if (mine !== latest || followers.size === 0) return;
    locked = token === "locked";
    signedIn = typeof token === "string" && token !== "" && !locked;
    answered = { read: mine, signedIn };
    for (const f of [...followers]) f();
    for (const w of [...waiters]) w();
  });
}

/** Names the reads begun so far; a later read bears a greater number. */
export const signInReadsBegun = (): number => latest;

/**
 * The sign-in state's first answer from a read begun after `begun`
 * (`signInReadsBegun` taken before a sign-in change), while the state is
 * followed: a login just stored can still read back as none (a keyring that
 * refuses the read), and then no guard moves on.
 */
export function signInAnswerAfter(begun: number): Promise<boolean> {
  return new Promise((resolve) => {
    const check = () => {
      if (answered === null || answered.read <= begun) return;
      waiters.delete(check);
      resolve(answered.signedIn);
    };
    waiters.add(check);
    check();
  });
}

/**
 * Follows the sign-in state; the returned function stops. The first follower
 * starts the reads; when the last one stops, the state is forgotten, so that a
 * later follower reads afresh.
 */
export function followSignIn(onChange: () => void): () => void {
  followers.add(onChange);
  if (followers.size === 1) {
    window.addEventListener(AUTH_CHANGED_EVENT, read);
    read();
  }
  return () => {
    if (!followers.delete(onChange) || followers.size > 0) return;
    window.removeEventListener(AUTH_CHANGED_EVENT, read);
    signedIn = undefined;
    locked = false;
    answered = null;
    latest++;
  };
}

export const currentSignIn = (): SignedIn => signedIn;

/** Whether the last read found the login stored in a locked keyring. */
export const currentSignInLocked = (): boolean => locked;

/** Reads the login again while the state is followed (after the user unlocked the keyring). */
export function readSignInAgain(): void {
  if (followers.size > 0) read();
}

/**
 * True inside a guard that leaves the screen by itself once a sign-in is
 * stored: a sign-in screen there waits for that before its own navigation, so
 * that its entry lands on top of the guard's replacement.
 */
export const LeavesOnSignIn = createContext(false);

/** The sign-in state for a component: undefined until it is known. */
export function useSignedIn(): SignedIn {
  return useSyncExternalStore(followSignIn, currentSignIn);
}

/** Whether the login is stored in a locked keyring, for a component. */
export function useSignInLocked(): boolean {
  return useSyncExternalStore(followSignIn, currentSignInLocked);
}
