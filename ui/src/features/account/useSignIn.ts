import { useCallback, useContext, useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import type { LoginReply } from "../../shared/api";
import { LeavesOnSignIn, signInAnswerAfter, signInReadsBegun } from "../../shared/signInState";
import { LoginLockedError, loginLocked } from "../../shared/storage";
import { useSubscription } from "../subscription/SubscriptionProvider";
import { completeSignIn, signInFailure } from "./signIn";

export interface SignInAttempt {
  /** The account call. */
  call: () => Promise<unknown>;
  /** Shown when a failure reply carries no message. */
  fallback: string;
  /** Console lead and form text of an unexpected failure. */
  consoleLine: string;
  exceptionText: string;
  /** Where the continuation goes once the subscription is loaded. */
  target: string;
  /** Runs right before the login is stored; the function it returns undoes it if storing fails. */
  beforeSave?: () => () => void;
}

export const loginTexts = {
  consoleLine: "Login error:",
  exceptionText: "An error occurred during login. Please try again.",
} as const;
export const registerException = "An error occurred during registration. Please try again.";
/** A login stored that the keyring does not give back: the page does not count it as signed in. */
export const loginUnreadableText =
  "The login was stored, but the system's keyring does not give it back. Unlock the keyring, then log in again.";
/** A login stored in a locked keyring: a new one would not replace it there, so none is made. */
export const loginLockedText =
  "A login is already stored in the system's keyring, which is locked. Unlock the keyring, then try again.";

/**
 * The form state of a sign-in screen: one busy flag and one error line for
 * every way in that the screen offers.
 */
export function useSignInForm() {
  const { refreshSubscription, startPolling } = useSubscription();
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);

  // Settles when the screen goes, which a stored login makes the route guard
  // do. Under that guard the continuation waits for it so that its entry lands
  // on top of the guard's replacement, whichever of the two would be quicker;
  // elsewhere nothing leaves by itself, and the continuation does not wait.
  const guardLeaves = useContext(LeavesOnSignIn);
  const left = useRef<Promise<void>>(Promise.resolve());
  useEffect(() => {
    let settle!: () => void;
    left.current = new Promise<void>((resolve) => (settle = resolve));
    return () => settle();
  }, []);

  const run = useCallback(
    async (attempt: SignInAttempt) => {
      if (running.current) return;
      running.current = true;
      setBusy(true);
      setError(null);
      try {
        // Asked first, so that the account service makes no device or
        // account for a login that could not be stored; storing asks again.
        if (await loginLocked()) {
          setError(loginLockedText);
          return;
        }
        const reply = await attempt.call();
        const failure = signInFailure(reply, attempt.fallback);
        if (failure !== null) {
          setError(failure);
          return;
        }
        const undo = attempt.beforeSave?.();
        let unreadable = false;
        try {
          // The guard moves on by itself once the login is stored; this second
          // navigation follows when the subscription is in. Only a login that
          // reads back moves the guard: one that does not leaves the screen
          // where it is, and the sign-in ends here, saying why.
          const screenLeft = guardLeaves ? left.current : Promise.resolve();
          const readsBefore = signInReadsBegun();
          await completeSignIn(reply as LoginReply, async () => {
            const moved = guardLeaves
              ? Promise.race([
                  screenLeft.then(() => true),
                  signInAnswerAfter(readsBefore).then((s) => (s ? screenLeft.then(() => true) : false)),
                ])
              : Promise.resolve(true);
            const refreshed = refreshSubscription();
            if (!(await moved)) {
              unreadable = true;
              return;
            }
            await refreshed;
            startPolling();
            navigate(attempt.target);
          });
        } catch (e) {
          undo?.();
          throw e;
        }
        if (unreadable) setError(loginUnreadableText);
      } catch (e) {
        console.error(attempt.consoleLine, e);
        setError(e instanceof LoginLockedError ? loginLockedText : attempt.exceptionText);
      } finally {
        running.current = false;
        setBusy(false);
      }
    },
    [navigate, refreshSubscription, startPolling, guardLeaves],
  );

  return { busy, error, run };
}
