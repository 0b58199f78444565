// The one owner of the page's tunnel commands. Every request of the user (the
// main button, the tray, a pick, the sign-out, the subscription's end) is a
// wish, numbered at the moment it is asked; a Disconnect goes out at once and
// supersedes every earlier wish, and each later step of a wish (its own stop,
// the pause, the credentials read, the kill-switch query, the prefetch, the
// mark of a user's disconnect, the connect) runs only while that wish is the
// newest. Reading the wish at each step's own moment is what let a stop that
// took seconds, or a slow prefetch, turn a Disconnect given meanwhile into a
// connect.
import { otherLocalKeys, type SelectedServer, type VpnCredentials } from "../../shared/storage";
import { errorText } from "../../shared/errorText";
import { needsKillSwitchState, prepareAgainWhenGone, profileSourceFor, resolveServerConfig, type ProfileSource } from "../../shared/profileSource";
import { MISSING_CREDENTIALS } from "./rules";

/** Between a wish's own stop and its connect. */
export const RECONNECT_PAUSE_MS = 250;

export interface TunnelDeps {
  inShell: boolean;
  vpn: {
    connect(configPath: string, username: string, password: string): Promise<unknown>;
    disconnect(): Promise<unknown>;
    status(): Promise<string>;
    killSwitchEnabled(): Promise<boolean>;
    prefetchConfig(configPath: string): Promise<string>;
  };
  getVpnCredentials(): Promise<VpnCredentials | null>;
  getSelectedServer(): Promise<SelectedServer | null>;
  /** Keeps a profile prepared again for the stored choice. */
  rememberPrepared(choice: SelectedServer, path: string): Promise<void>;
  /** Browser storage, for the user's mark "vpn_manual_disabled". */
  flagStore: { set(key: string, value: string): void };
  suppressLossNotices(): void;
  defaultProfile: string;
  wait(ms: number): Promise<void>;
}

/** What the page shows of the newest wish; told only while it is the newest. */
export interface TunnelReport {
  /** A connect is on its way: "connecting", the last error cleared. */
  connecting(): void;
  /** The connect ended without reaching the engine, or the engine refused it. */
  failed(text: string): void;
  /** The disconnect has been answered. */
  stopped(): void;
  /** The user's mark was written. */
  markChanged(on: boolean): void;
}

/** One request of the user, by the number it was given when asked. */
export interface Wish {
  readonly id: number;
}

export interface ConnectPlan {
  /** Stop the running tunnel first and pause: a reconnect, or a pick while a tunnel is up. */
  stopFirst?: boolean;
  /** The stored choice the connect goes to, once read. */
  onChoice?(choice: SelectedServer | null): void;
}

export function createTunnel(d: TunnelDeps) {
  let newest = 0;
  // The newest wish is a connect that has not yet been answered by the engine;
  // `shownConnecting`: and it has shown "connecting", which the engine, not
  // having heard of it yet, would contradict.
  let connectOnItsWay = false;
  let shownConnecting = false;
  // The page's last `vpn_connect` while the engine has not answered it: the
  // engine refuses a second one meanwhile, so a new connect waits for it.
  let unanswered: Promise<void> | null = null;
  let report: TunnelReport = { connecting() {}, failed() {}, stopped() {}, markChanged() {} };

  const isNewest = (w: Wish) => w.id === newest;
  function settle(w: Wish): void {
    if (!isNewest(w)) return;
    connectOnItsWay = false;
    shownConnecting = false;
  }

  function mark(on: boolean): void {
    d.flagStore.set(otherLocalKeys.manualDisabled, on ? "1" : "0");
    report.markChanged(on);
  }

  function number(): Wish {
    connectOnItsWay = false;
    shownConnecting = false;
    return { id: ++newest };
  }

  async function stopQuietly(): Promise<void> {
    try {
      await d.vpn.disconnect();
    } catch {
      // a disconnect's failure changes nothing: what follows follows all the same
    }
  }

  async function sourceOfChoice(choice: SelectedServer | null): Promise<string> {
    let killSwitchOn = false;
    if (needsKillSwitchState(choice)) {
      try {
        killSwitchOn = (await d.vpn.killSwitchEnabled()) === true;
      } catch {
        killSwitchOn = false;
      }
    }
    return profileSourceFor(choice, killSwitchOn, d.defaultProfile);
  }

  return {
    /**
     * The sign-in has ended (a sign-out, a rejected token): no wish asked
     * under it sends anything more, since its credentials and its choice were
     * that login's. The tunnel is left as it stands: ending it unasked would
     * send the user's traffic in the clear.
     */
    endSignIn(): void {
      number();
    },

    /** Where the newest wish's progress is shown. */
    follow(r: TunnelReport): void {
      report = r;
    },

    /** A connect asked for now; `byUser`: the user's own, which clears their mark at once. */
    askConnect(byUser = true): Wish {
      const w = number();
      connectOnItsWay = d.inShell;
      if (byUser) mark(false);
      return w;
    },

    /** A connect wish that needs nothing more (the tunnel is up already, the subscription has run out). */
    settle,

    isNewest,
    /** The newest wish as it stands, for a decision that must not outlive a newer one. */
    newest: (): Wish => ({ id: newest }),
    /** The newest wish is a connect the engine has not answered yet. */
    connectOnItsWay: () => connectOnItsWay,
    /** ...and it has shown "connecting": a status read meanwhile is older news. */
    shownConnecting: () => shownConnecting,

    /**
     * A Disconnect, sent at once; it supersedes every earlier wish. `byUser`
     * marks it as the user's (no auto-connect until they connect again); a
     * sign-out and the subscription's end take the tunnel down without it.
     * Its failure is ignored, unless `raise` hands it back to a caller that
     * tries again.
     */
    async disconnect(byUser: boolean, { raise = false } = {}): Promise<boolean> {
      const w = number();
      if (byUser) mark(true);
      d.suppressLossNotices();
      if (!d.inShell) return isNewest(w);
      let failure: { e: unknown } | null = null;
      try {
        await d.vpn.disconnect();
      } catch (e) {
        failure = { e };
      }
      const current = isNewest(w);
      if (current) report.stopped();
      if (failure !== null && raise) throw failure.e;
      return current;
    },

    /**
     * Prepares a picked server's profile under the wish of the pick; a pick
     * that is refused changes nothing, so the user's mark is cleared only
     * once it has gone through. A pick superseded meanwhile is still the
     * user's choice of server, but connects to nothing.
     */
    async resolvePick(w: Wish, configUrl: unknown): Promise<{ source: ProfileSource; connect: boolean }> {
      const source = await resolveServerConfig(configUrl, { inShell: d.inShell, ...d.vpn });
      if (!isNewest(w)) return { source, connect: false };
      mark(false);
      return { source, connect: true };
    },

    /** Runs a connect wish to its `vpn_connect`, every step only while the wish is the newest. */
    async connect(w: Wish, plan: ConnectPlan = {}): Promise<void> {
      if (!d.inShell || !isNewest(w)) return;
      const done = () => settle(w);
      if (plan.stopFirst) {
        d.suppressLossNotices();
        await stopQuietly();
        if (!isNewest(w)) return;
        await d.wait(RECONNECT_PAUSE_MS);
        if (!isNewest(w)) return;
      }
      shownConnecting = true;
      report.connecting();
      const choice = await d.getSelectedServer();
      if (!isNewest(w)) return;
      plan.onChoice?.(choice);
      const source = await sourceOfChoice(choice);
      if (!isNewest(w)) return;
      const creds = await d.getVpnCredentials();
      if (!isNewest(w)) return;
      if (!creds || !creds.username || !creds.password) {
        done();
        report.failed(MISSING_CREDENTIALS);
        return;
      }
      // An earlier connect of the page still inside the engine: a stop
      // before this one ends it there promptly, and its answer comes then.
      while (unanswered !== null) {
        await unanswered;
        if (!isNewest(w)) return;
      }
      const send = (path: string) => {
        const answer = d.vpn.connect(path, creds.username, creds.password);
        const settled: Promise<void> = answer.then(
          () => {},
          () => {},
        );
        unanswered = settled;
        void settled.then(() => {
          if (unanswered === settled) unanswered = null;
        });
        return answer;
      };
      try {
        await prepareAgainWhenGone(source, choice, send, async (url) => {
          if (!isNewest(w)) throw new Error("superseded");
          const path = await d.vpn.prefetchConfig(url);
          if (!isNewest(w)) throw new Error("superseded");
          if (choice) await d.rememberPrepared(choice, path);
          if (!isNewest(w)) throw new Error("superseded");
          return path;
        });
      } catch (e) {
        if (!isNewest(w)) return;
        done();
        report.failed(errorText(e));
        return;
      }
      done();
    },
  };
}

export type Tunnel = ReturnType<typeof createTunnel>;
