// The subscription state outside React: one refresh at a time, the poll that
// waits 10 minutes after each refresh has ended, the foreground and
// connection-screen refreshes, the cached home reply at start and the
// disconnect when the subscription has run out.
import { fetchHomeData, type HomeData, type SubscriptionInfo } from "../../shared/api";
import { inShell, vpn } from "../../shared/bridge";
import { currentSignIn, followSignIn, signInNow } from "../../shared/signInState";
import { localGet, localKeys, saveHomeCache } from "../../shared/storage";
import { pageTunnel } from "../connection/pageTunnel";
import { debug, debugEventOnly, messageOf } from "./diagnostics";
import { maybeNotifySubscriptionReminder } from "./reminders";
import { FOREGROUND_THROTTLE_MS, POLL_PAUSE_MS, homeCacheText, isSubscriptionExpired, readHomeCache } from "./rules";

const S = "[subscription]";

export interface SubscriptionSnapshot {
  user: Record<string, unknown> | null;
  subscription: SubscriptionInfo | null;
  isLoading: boolean;
  error: string | null;
}

export const emptySnapshot: SubscriptionSnapshot = { user: null, subscription: null, isLoading: false, error: null };

export interface SubscriptionController {
  /**
   * Waits for the page's sign-in state and, when signed in, shows the cache and
   * starts the poll; then follows the state for the route and foreground refreshes.
   */
  start(): Promise<void>;
  /** The provider has gone: the poll ends and nothing reports any more. */
  stop(): void;
  refreshSubscription(): Promise<void>;
  startPolling(): void;
  routeChanged(path: string): void;
  cameToForeground(): void;
}

export function createSubscriptionController(
  onChange: (s: SubscriptionSnapshot) => void,
  now: () => number = () => Date.now(),
): SubscriptionController {
  let snapshot = emptySnapshot;
  let alive = true;
  let token = false;
  let unfollow: (() => void) | null = null;
  let polling = false;
  let pollTimer: ReturnType<typeof setTimeout> | undefined;
  let running: Promise<void> | null = null;
  let lastForeground = 0;
  let expiryCheckRunning = false;
  // The sign-in whose account is shown. Everything above belongs to it: when
  // the page signs in or out, the account, the error and the poll are dropped,
  // and a refresh still on its way for the earlier sign-in lands nowhere, so
  // that the next account is never judged by the last one's subscription.
  let signIn = signInNow();

  const update = (change: Partial<SubscriptionSnapshot>) => {
    snapshot = { ...snapshot, ...change };
    if (alive) onChange(snapshot);
  };
  /** Applies a change made for `mine`, unless the page has signed in or out since. */
  const updateFor = (mine: number, change: Partial<SubscriptionSnapshot>) => {
    if (mine === signIn) update(change);
  };

  function followSignInChange(): void {
    const now = signInNow();
    if (now === signIn) return;
    signIn = now;
    clearTimeout(pollTimer);
    pollTimer = undefined;
    polling = false;
    running = null;
    lastForeground = 0;
    update(emptySnapshot);
  }

  async function disconnectIfExpired(sub: SubscriptionInfo | null | undefined): Promise<void> {
    if (!inShell || !isSubscriptionExpired(sub) || expiryCheckRunning) return;
    expiryCheckRunning = true;
    try {
      debug(`${S} expiry detected, checking VPN status`);
      let status = "";
      try {
        status = await vpn.status();
      } catch {
        status = "";
      }
      debug(`${S} vpn_status =`, status);
      // Waiting for the network is no tunnel to take down: the engine would
      // only rebuild it, and a disconnect there would drop the user's wish.
      // A connect of the page on its way is one, though the engine may not
      // have heard of it yet: the expiry supersedes it.
      if (status === "connected" || status === "connecting" || pageTunnel.connectOnItsWay()) {
        debug(`${S} disconnecting VPN because days_remaining <= 0`);
        try {
          await pageTunnel.disconnect(false, { raise: true });
          debug(`${S} vpn_disconnect completed`);
        } catch (e) {
          console.error(`${S} expiry disconnect failed:`, e);
          debugEventOnly(`${S} expiry disconnect failed: ${messageOf(e)}`);
        }
      } else {
        debug(`${S} VPN already disconnected, no action needed`);
      }
    } finally {
      expiryCheckRunning = false;
    }
  }

  async function refreshOnce(mine: number): Promise<void> {
    updateFor(mine, { isLoading: true, error: null });
    debug(`${S} refreshSubscription started`);
    try {
      const data: HomeData | null = await fetchHomeData();
      debug(`${S} fetchHomeData result:`, data);
      if (mine !== signIn) return;
      if (data !== null && data !== undefined) {
        update({ user: data.user ?? null, subscription: data.subscription ?? null });
        saveHomeCache(homeCacheText(data, now()), mine);
        debug(`${S} calling maybeNotifySubscriptionReminder with:`, data.subscription ?? null);
        maybeNotifySubscriptionReminder(data.subscription).catch((e) => {
          console.error(`${S} reminder notification failed:`, e);
          debugEventOnly(`${S} reminder notification failed: ${messageOf(e)}`);
        });
        await disconnectIfExpired(data.subscription);
      } else {
        update({ error: "Failed to fetch subscription data" });
        debugEventOnly(`${S} fetchHomeData returned null`);
      }
    } catch (e) {
      const message = e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "Unknown error occurred";
      updateFor(mine, { error: message });
      console.error("Error refreshing subscription:", e);
      debugEventOnly(`${S} refreshSubscription failed: ${message}`);
    } finally {
      updateFor(mine, { isLoading: false });
      debugEventOnly(`${S} refreshSubscription finished`);
    }
  }

  // A call while a refresh runs starts nothing; it completes with the running one,
  // so the poll's pause always begins when the refresh that ran has ended.
  function refreshSubscription(): Promise<void> {
    followSignInChange();
    if (running) return running;
    const refresh = refreshOnce(signIn).finally(() => {
      if (running === refresh) running = null;
    });
    running = refresh;
    return refresh;
  }

  async function pollPass(): Promise<void> {
    const mine = signIn;
    await refreshSubscription();
    if (!polling || !alive || mine !== signIn) return;
    pollTimer = setTimeout(() => void pollPass(), POLL_PAUSE_MS);
  }

  function startPolling(): void {
    followSignInChange();
    if (polling || !alive) return;
    polling = true;
    debugEventOnly(`${S} polling started`);
    void pollPass();
  }

  return {
    async start() {
      token = await new Promise<boolean>((resolve) => {
        let first = true;
        const follow = () => {
          const now = currentSignIn();
          if (now === undefined) return;
          followSignInChange();
          if (first) {
            first = false;
            resolve(now);
          } else token = now;
        };
        unfollow = followSignIn(follow);
        follow();
      });
      if (!alive) return;
      if (!token) {
        debugEventOnly(`${S} no bearer token`);
        return;
      }
      const cached = readHomeCache(localGet(localKeys.homeCache), now());
      if (cached) {
        update({ user: cached.user ?? null, subscription: cached.subscription ?? null });
        debugEventOnly(`${S} restored cached home data`);
      }
      startPolling();
    },
    stop() {
      alive = false;
      unfollow?.();
      unfollow = null;
      clearTimeout(pollTimer);
      pollTimer = undefined;
      polling = false;
      debugEventOnly(`${S} polling stopped`);
    },
    refreshSubscription,
    startPolling,
    routeChanged(path) {
      followSignInChange();
      if (path !== "/dashboard" || !token) return;
      debugEventOnly(`${S} dashboard entered`);
      if (!polling) startPolling();
      else void refreshSubscription();
    },
    cameToForeground() {
      followSignInChange();
      if (!token) return;
      const t = now();
      if (t - lastForeground < FOREGROUND_THROTTLE_MS) return;
      lastForeground = t;
      debugEventOnly(`${S} foreground refresh triggered`);
      void refreshSubscription();
    },
  };
}
