// The page's one view of whether the user is signed in (a bearer token is
// stored), shared by the route guards and both providers. The token is read
// once, and once more on each announced sign-in change, however many follow
// it: separate reads side by side raced one another while a token of an
// earlier release was being moved into the secret store, and one of them then
// found it in neither place.
import { createContext, useSyncExternalStore } from "react";
import { AUTH_CHANGED_EVENT, getBearerToken } from "./storage";

/** undefined until the first read has answered. */
export type SignedIn = boolean | undefined;

let signedIn: SignedIn = undefined;
// Each read bears a number: a slow older read never overwrites a newer one.
let latest = 0;
const followers = new Set<() => void>();

function read(): void {
  const mine = ++latest;
  void getBearerToken().then((token) => {
    if (mine !== latest || followers.size === 0) return;
    signedIn = typeof token === "string" && token !== "";
    for (const f of [...followers]) f();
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
    latest++;
  };
}

export const currentSignIn = (): SignedIn => signedIn;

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
