// The one owner of the page's tunnel commands. Every request of the user (the
// main button, the tray, a pick, the sign-out, the subscription's end) is a
// wish: one record, made at the moment it is asked, that holds what its later
// steps need (its kind, whether it announces its server, the tray action it
// carries to the connection screen, its pick, how far it has got). A
// Disconnect goes out at once and supersedes every earlier wish, and each
// later step of a wish (its own stop, the pause, the credentials read, the
// kill-switch query, the prefetch, the mark of a user's disconnect, the
// connect) runs only while that wish is the newest. Each step asks the record,
// never a flag kept beside it: a flag reset at its own points is what let one
// path after another miss a reset.
import { otherLocalKeys, type SelectedServer, type VpnCredentials } from "../../shared/storage";
import { errorText } from "../../shared/errorText";
import { needsKillSwitchState, prepareAgainWhenGone, profileSourceFor, resolveServerConfig } from "../../shared/profileSource";
import { MISSING_CREDENTIALS } from "./rules";

/** Between a wish's own stop and its connect. */
export const RECONNECT_PAUSE_MS = 250;
/** The engine's refusal while another connect of its own runs. */
export const CONNECT_IN_PROGRESS = "VPN connect already in progress.";
/**
 * A refusal the page did not cause is waited out until the engine's next
 * status, or this long where the engine ends its own connect without one.
 */
export const REFUSAL_WAIT_MS = 2_000;
/** Sends of one wish refused so; the engine's own connect ends well within them (its stop, download and kill switch). */
export const REFUSAL_TRIES = 20;

export type TrayAction = "connect" | "reconnect";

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
  /** Stores the user's choice of server (a pick, or a profile prepared again for it). */
  storeChoice(choice: SelectedServer): Promise<void>;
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

/**
 * How far a wish has got. "asked": made, its first step not yet run (a tray
 * wish or a pick on its way to the connection screen); "running": its steps
 * run; "shown": it has shown "connecting" and reads what its connect needs, or
 * waits out a connect still inside the engine; "sent": its `vpn_connect` is
 * with the engine; "accepted": the engine took it; "ended": nothing more
 * follows (it failed, or needed nothing, or it was a disconnect answered).
 */
export type WishStage = "asked" | "running" | "shown" | "sent" | "accepted" | "ended";

/** One request of the user, by the number it was given when asked. */
export interface Wish {
  readonly id: number;
  readonly kind: "connect" | "disconnect" | "sign-in ended";
  /** The server it connects to is named in a notice once its tunnel is up. */
  readonly announces: boolean;
  /** The tray action it carries to the connection screen, when asked on another screen. */
  readonly trayAction: TrayAction | null;
  /** A pick: `choice` is the server picked, not the stored one. */
  readonly pick: boolean;
  stage: WishStage;
  /** The server it connects to, once known. */
  choice: SelectedServer | null;
  /** The name its notice gives, once its server is known; taken by that notice. */
  name: string | null;
  /** The wish it superseded, while it may still give way to that one (it found nothing to do). */
  before: Wish | null;
}

export interface AskOptions {
  /** The user's own request, which clears their mark at once. */
  byUser?: boolean;
  announces?: boolean;
  trayAction?: TrayAction | null;
  pick?: boolean;
}

export interface ConnectPlan {
  /** Stop the running tunnel first and pause: a reconnect, or a pick while a tunnel is up. */
  stopFirst?: boolean;
  /** The name a wish that announces gives for its server. */
  nameFor?(choice: SelectedServer | null): string;
}

/** The server a pick names, before its profile is prepared. */
export interface PickedServer {
  name: string;
  configUrl: unknown;
  countryCode: string | null;
  serverId: string | null;
}

const onItsWay = (w: Wish) => w.kind === "connect" && (w.stage === "asked" || w.stage === "running" || w.stage === "shown" || w.stage === "sent");
const finished = (w: Wish) => w.stage === "accepted" || w.stage === "ended";

export function createTunnel(d: TunnelDeps) {
  // Numbers only grow, also past a wish that gave way: an entry's number names one wish.
  let numbered = 0;
  let newest: Wish = { id: 0, kind: "sign-in ended", announces: false, trayAction: null, pick: false, stage: "ended", choice: null, name: null, before: null };
  // The page's last `vpn_connect` while the engine has not answered it. It
  // belongs to the engine, not to a wish: the connect of a superseded wish is
  // still inside the engine and refuses the next one, so every new connect
  // waits for it.
  let inEngine: Promise<void> | null = null;
  // The engine's next status, for a refusal that waits it out.
  let news = deferred();
  let report: TunnelReport = { connecting() {}, failed() {}, stopped() {}, markChanged() {} };

  const isNewest = (w: Wish) => w === newest;

  function make(kind: Wish["kind"], o: AskOptions = {}): Wish {
    const w: Wish = {
      id: ++numbered,
      kind,
      announces: o.announces ?? false,
      trayAction: o.trayAction ?? null,
      pick: o.pick ?? false,
      stage: kind === "connect" ? "asked" : "running",
      choice: null,
      name: null,
      before: newest,
    };
    newest.before = null; // one step back at most
    newest = w;
    return w;
  }

  function mark(on: boolean): void {
    d.flagStore.set(otherLocalKeys.manualDisabled, on ? "1" : "0");
    report.markChanged(on);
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

  /** Until the engine's next status, or REFUSAL_WAIT_MS. */
  function engineNews(): Promise<void> {
    return Promise.race([news.promise, d.wait(REFUSAL_WAIT_MS)]);
  }

  /** Sends one `vpn_connect`, known as the page's own until the engine answers it. */
  function send(path: string, creds: VpnCredentials): Promise<unknown> {
    const answer = d.vpn.connect(path, creds.username, creds.password);
    const settled: Promise<void> = answer.then(
      () => {},
      () => {},
    );
    inEngine = settled;
    void settled.then(() => {
      if (inEngine === settled) inEngine = null;
    });
    return answer;
  }

  return {
    /**
     * The sign-in has ended (a sign-out, a rejected token): no wish asked
     * under it sends anything more, since its credentials and its choice were
     * that login's. The tunnel is left as it stands: ending it unasked would
     * send the user's traffic in the clear.
     */
    endSignIn(): void {
      make("sign-in ended").stage = "ended";
    },

    /** Where the newest wish's progress is shown. */
    follow(r: TunnelReport): void {
      report = r;
    },

    /** The engine reported a status: a refusal waited out may be tried again. */
    heard(): void {
      const n = news;
      news = deferred();
      n.resolve();
    },

    /** A connect asked for now. */
    askConnect(o: AskOptions = {}): Wish {
      const w = make("connect", { announces: true, ...o });
      if (o.byUser ?? true) mark(false);
      return w;
    },

    /**
     * A connect wish that needs nothing more (the tunnel is up or on its way
     * already, the subscription has run out). It gives way to the wish before
     * it when that one had run its course, whose tunnel may still come up and
     * be announced; one still on its way stays superseded.
     */
    settle(w: Wish): void {
      if (!isNewest(w)) return;
      w.stage = "ended";
      if (w.before !== null && finished(w.before)) newest = w.before;
      w.before = null;
    },

    isNewest,
    /** The newest wish as it stands, for a decision that must not outlive a newer one. */
    newest: (): Wish => newest,
    /** The newest wish is a connect the engine has not answered yet. */
    connectOnItsWay: () => onItsWay(newest),
    /** ...and it has shown "connecting": a status read meanwhile is older news. */
    shownConnecting: () => newest.kind === "connect" && (newest.stage === "shown" || newest.stage === "sent"),

    /**
     * The tunnel came up: the name of the server the newest wish sent the
     * engine to, if it announces one; told once. A tunnel the wish did not
     * ask for (the engine's own rebuild while the wish waited) names nothing.
     */
    takeAnnouncement(): string | null {
      const w = newest;
      if (w.kind !== "connect" || (w.stage !== "sent" && w.stage !== "accepted")) return null;
      const name = w.name;
      w.name = null;
      return name;
    },
    /** The newest wish's tunnel failed: its notice is not given. */
    dropAnnouncement(): void {
      newest.name = null;
    },

    /**
     * The newest wish, when a navigation entry numbered `id` brings it to
     * the connection screen and it has not been taken yet: a pick by its
     * own number, a tray wish also when a newer tray action rode on the
     * entry. A wish superseded since is not run.
     */
    take(id: number): Wish | null {
      const w = newest;
      if (w.stage !== "asked" || w.id < id) return null;
      if (w.trayAction === null && !(w.pick && w.id === id)) return null;
      w.stage = "running";
      return w;
    },

    /**
     * A Disconnect, sent at once; it supersedes every earlier wish. `byUser`
     * marks it as the user's (no auto-connect until they connect again); a
     * sign-out and the subscription's end take the tunnel down without it.
     * Its failure is ignored, unless `raise` hands it back to a caller that
     * tries again.
     */
    async disconnect(byUser: boolean, { raise = false } = {}): Promise<boolean> {
      const w = make("disconnect");
      if (byUser) mark(true);
      d.suppressLossNotices();
      if (!d.inShell) {
        w.stage = "ended";
        return isNewest(w);
      }
      let failure: { e: unknown } | null = null;
      try {
        await d.vpn.disconnect();
      } catch (e) {
        failure = { e };
      }
      w.stage = "ended";
      const current = isNewest(w);
      if (current) report.stopped();
      if (failure !== null && raise) throw failure.e;
      return current;
    },

    /**
     * Prepares a picked server's profile under the wish of the pick, which
     * holds the choice from then on; whether the pick is still the wish to
     * connect. A pick that is refused changes nothing, so the user's mark is
     * cleared only once it has gone through. What is stored and shown is the
     * server of the newest wish: a pick superseded by a Disconnect is still
     * the user's choice of server, one superseded by a newer connect (which
     * went to the server it read) is not stored.
     */
    async pick(w: Wish, server: PickedServer): Promise<boolean> {
      const source = await resolveServerConfig(server.configUrl, { inShell: d.inShell, ...d.vpn });
      const choice: SelectedServer = {
        name: server.name,
        configUrl: source.configUrl,
        countryCode: server.countryCode,
        serverId: server.serverId,
        ...(source.profileUrl ? { profileUrl: source.profileUrl } : {}),
      };
      if (isNewest(w) || newest.kind !== "connect") await d.storeChoice(choice);
      if (!isNewest(w)) return false;
      w.choice = choice;
      mark(false);
      return true;
    },

    /** Runs a connect wish to its `vpn_connect`, every step only while the wish is the newest. */
    async connect(w: Wish, plan: ConnectPlan = {}): Promise<void> {
      if (!d.inShell || !isNewest(w)) return;
      w.stage = "running";
      if (plan.stopFirst) {
        d.suppressLossNotices();
        await stopQuietly();
        if (!isNewest(w)) return;
        await d.wait(RECONNECT_PAUSE_MS);
        if (!isNewest(w)) return;
      }
      w.stage = "shown";
      report.connecting();
      const choice = w.pick ? w.choice : await d.getSelectedServer();
      if (!isNewest(w)) return;
      w.choice = choice;
      if (w.announces) w.name = plan.nameFor?.(choice) ?? choice?.name ?? null;
      const source = await sourceOfChoice(choice);
      if (!isNewest(w)) return;
      const creds = await d.getVpnCredentials();
      if (!isNewest(w)) return;
      const failed = (text: string) => {
        w.stage = "ended";
        report.failed(text);
      };
      if (!creds || !creds.username || !creds.password) return failed(MISSING_CREDENTIALS);
      const prepareAgain = async (url: string) => {
        if (!isNewest(w)) throw new Error("superseded");
        const path = await d.vpn.prefetchConfig(url);
        if (!isNewest(w)) throw new Error("superseded");
        if (choice) await d.storeChoice({ ...choice, configUrl: path });
        if (!isNewest(w)) throw new Error("superseded");
        return path;
      };
      for (let tries = 1; ; tries++) {
        // An earlier connect of the page still inside the engine: a stop
        // before this one ends it there promptly, and its answer comes then.
        while (inEngine !== null) {
          await inEngine;
          if (!isNewest(w)) return;
        }
        try {
          await prepareAgainWhenGone(source, choice, (path) => {
            w.stage = "sent";
            return send(path, creds);
          }, prepareAgain);
          if (isNewest(w)) w.stage = "accepted";
          return;
        } catch (e) {
          if (!isNewest(w)) return;
          const text = errorText(e);
          // The engine runs a connect the page did not send (its own rebuild
          // after a network change): no answer to the user's request, but a
          // wait until that connect has ended.
          if (text !== CONNECT_IN_PROGRESS || tries >= REFUSAL_TRIES) return failed(text);
          w.stage = "shown";
          await engineNews();
          if (!isNewest(w)) return;
        }
      }
    },
  };
}

function deferred(): { promise: Promise<void>; resolve: () => void } {
  let resolve!: () => void;
  const promise = new Promise<void>((r) => (resolve = r));
  return { promise, resolve };
}

export type Tunnel = ReturnType<typeof createTunnel>;
