// The connection side of a signed-in user: the native events it follows and
// the requests it hands to the tunnel's one owner, each a wish that holds its
// own state. It lives above the routes, so a status change, a loss notice or
// a tray action is never missed while another screen is shown. The
// connection screen lends it what only the screen knows (the expiry, its
// sheets, the name it shows) while it is shown; tray Connect and Reconnect
// elsewhere bring the user there first, their wish numbered at the tray event.
import type { EventHandler, UnlistenFn } from "../../shared/bridge";
import { otherLocalKeys, type SelectedServer, type VpnCredentials } from "../../shared/storage";
import { autoConnectStop, isStatus, pendingNameFor, type AutoConnectStop } from "./rules";
import { createTunnel, RECONNECT_PAUSE_MS, type PickedServer, type TrayAction, type Tunnel, type TunnelDeps, type Wish } from "./tunnel";

export const NOTICE_TITLE = "Quelmar VPN";
export const trayNotices = {
  connecting: "Connecting to your selected server...",
  reconnecting: "Reconnecting to your selected server...",
  disconnected: "VPN disconnected.",
} as const;

export { RECONNECT_PAUSE_MS };
/** Outside the program's window the main button only plays the connect. */
export const SIMULATED_CONNECT_MS = 1_500;

export const FLAG_KEYS = {
  manualDisabled: otherLocalKeys.manualDisabled,
  hasConnectedOnce: otherLocalKeys.hasConnectedOnce,
} as const;
export type FlagName = keyof typeof FLAG_KEYS;

export type { TrayAction };

export interface ConnectionDeps {
  inShell: boolean;
  vpn: TunnelDeps["vpn"];
  storeChoice: TunnelDeps["storeChoice"];
  listen(event: string, handler: EventHandler): Promise<UnlistenFn>;
  getVpnCredentials(): Promise<VpnCredentials | null>;
  getSelectedServer(): Promise<SelectedServer | null>;
  getAutoConnect(): Promise<boolean>;
  notices: {
    notifyOnce(title: string, body: string): Promise<void>;
    notifyStatusChange(status: string): Promise<void>;
    notifyLogLine(line: string): Promise<void>;
    notifyConnectedTo(name: string): Promise<void>;
    suppressLossNotices(): void;
    ensureNotificationPermission(): Promise<boolean>;
  };
  /** Browser storage for the two flags. */
  flagStore: { get(key: string): string | null; set(key: string, value: string): void };
  defaultProfile: string;
  wait(ms: number): Promise<void>;
  setTimer(fn: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
  /** The page's one owner of the tunnel commands; made from these deps when absent. */
  tunnel?: Tunnel;
}

/** What the connection screen lends while it is shown. */
export interface ScreenContext {
  expired(): boolean;
  showExpired(): void;
  /** The server name the screen shows, if any. */
  shownName(): string | null;
}

export interface ConnectionSnapshot {
  status: string;
  /** The `vpn-status` and `vpn-log` listeners are in place. */
  eventsReady: boolean;
  /** The text of the last failed attempt; no element shows it. */
  lastError: string | null;
  manualDisabled: boolean;
  hasConnectedOnce: boolean;
}

const EVENTS = ["vpn-status", "vpn-log", "tray-connect", "tray-reconnect", "tray-disconnect"] as const;

export function createConnectionController(d: ConnectionDeps) {
  let snap: ConnectionSnapshot = {
    status: "disconnected",
    eventsReady: false,
    lastError: null,
    manualDisabled: false,
    hasConnectedOnce: false,
  };
  const subscribers = new Set<() => void>();
  const tunnel =
    d.tunnel ??
    createTunnel({
      inShell: d.inShell,
      vpn: d.vpn,
      getVpnCredentials: d.getVpnCredentials,
      getSelectedServer: d.getSelectedServer,
      storeChoice: d.storeChoice,
      flagStore: d.flagStore,
      suppressLossNotices: d.notices.suppressLossNotices,
      defaultProfile: d.defaultProfile,
      wait: d.wait,
    });
  // Grows with every status the page takes from an event or from the
  // tunnel's own progress: a status read asked before that is older news.
  // It orders the engine's reports, which no wish holds.
  let statusSeq = 0;
  let screen: ScreenContext | null = null;
  let openScreen: (wish: number) => void = () => {};

  // Listening: one session per sign-in; a registration that completes after
  // its session ended is removed at once.
  let session = 0;
  let listening = false;
  let unlisteners: UnlistenFn[] = [];
  // The tray's Disconnect outlives the sign-in: a tunnel that is up when the
  // login goes (a rejected token) must still be stoppable from the tray.
  let trayDisconnectHeld = false;

  // Auto-connect evaluations: one becomes a wish only once its conditions
  // hold, so until then a newer one, or leaving the screen, supersedes it here.
  let autoGeneration = 0;
  let simulation: unknown = null;

  function update(changes: Partial<ConnectionSnapshot>): void {
    snap = { ...snap, ...changes };
    for (const s of subscribers) s();
  }
  const setStatus = (status: string) => {
    statusSeq++;
    update({ status });
  };

  function readFlags(): void {
    update({
      manualDisabled: d.flagStore.get(FLAG_KEYS.manualDisabled) === "1",
      hasConnectedOnce: d.flagStore.get(FLAG_KEYS.hasConnectedOnce) === "1",
    });
  }
  function setFlag(name: FlagName, on: boolean): void {
    d.flagStore.set(FLAG_KEYS[name], on ? "1" : "0");
    update({ [name]: on } as Partial<ConnectionSnapshot>);
  }

  const logged = (what: string) => (e: unknown) => console.error(what, e);

  tunnel.follow({
    connecting: () => {
      statusSeq++;
      update({ lastError: null, status: "connecting" });
    },
    failed: fail,
    stopped: () => setStatus("disconnected"),
    markChanged: (on) => update({ manualDisabled: on }),
  });

  function fail(text: string): void {
    tunnel.dropAnnouncement();
    statusSeq++;
    update({ lastError: text, status: "disconnected" });
  }

  /** Takes the engine's status, unless a newer one was seen while it was asked; a failure keeps ours. */
  async function syncStatus(): Promise<void> {
    if (!d.inShell) return;
    const asked = statusSeq;
    try {
      const s = await d.vpn.status();
      // A connect on its way knows better than the engine, which has not heard of it yet.
      if (isStatus(s) && asked === statusSeq && !tunnel.shownConnecting()) setStatus(s);
    } catch (e) {
      console.error("vpn_status sync failed:", e);
    }
  }

  /** A Disconnect the user asked for: it supersedes every wish before it. */
  async function userDisconnect(): Promise<boolean> {
    return tunnel.disconnect(true);
  }

  /** Runs a connect wish to its choice; a wish that announces is told by the name of its server once its tunnel is up. */
  function connectToChoice(w: Wish, stopFirst = false): Promise<void> {
    return tunnel.connect(w, {
      stopFirst,
      nameFor: (choice) => pendingNameFor(choice?.name, screen?.shownName()),
    });
  }

  const inFlight = (s: string) => s === "connected" || s === "connecting" || s === "waiting_network";

  function onStatus(text: string): void {
    d.notices.notifyStatusChange(text).catch(logged("VPN status notification failed:"));
    tunnel.heard();
    if (isStatus(text)) {
      setStatus(text);
      if (text === "connected") {
        const name = tunnel.takeAnnouncement();
        update({ lastError: null });
        // The user's mark follows the user's own wishes only, never the engine.
        setFlag("hasConnectedOnce", true);
        if (name !== null) d.notices.notifyConnectedTo(name).catch(logged("VPN connected notification failed:"));
      }
    } else if (text.startsWith("error")) {
      console.error("VPN error:", text);
      fail(text);
    }
  }

  function onLog(line: string): void {
    d.notices.notifyLogLine(line).catch(logged("VPN log notification failed:"));
  }

  async function trayDisconnect(): Promise<void> {
    if (!(await userDisconnect())) return;
    d.notices.notifyOnce(NOTICE_TITLE, trayNotices.disconnected).catch(logged("tray-disconnect failed:"));
  }

  /** Tray Connect while the connection screen is shown, under the wish of the tray event. */
  async function trayConnect(ctx: ScreenContext, w: Wish): Promise<void> {
    await syncStatus();
    if (!tunnel.isNewest(w)) return;
    if (inFlight(snap.status)) return tunnel.settle(w);
    if (ctx.expired()) {
      tunnel.settle(w);
      ctx.showExpired();
      return;
    }
    d.notices.notifyOnce(NOTICE_TITLE, trayNotices.connecting).catch(logged("tray-connect failed:"));
    await connectToChoice(w);
  }

  /** Tray Reconnect while the connection screen is shown, from any status. */
  async function trayReconnect(ctx: ScreenContext, w: Wish): Promise<void> {
    if (ctx.expired()) {
      tunnel.settle(w);
      ctx.showExpired();
      return;
    }
    d.notices.notifyOnce(NOTICE_TITLE, trayNotices.reconnecting).catch(logged("tray-reconnect failed:"));
    await connectToChoice(w, true);
  }

  function onTray(action: TrayAction): void {
    // A Connect while a connect of the page is on its way asks nothing new.
    if (action === "connect" && tunnel.connectOnItsWay()) return;
    const ctx = screen;
    const earlier = tunnel.newest();
    // Another screen is shown: the wish carries its action to the connection
    // screen, which runs it on arrival.
    const w = tunnel.askConnect({ trayAction: ctx === null ? action : null });
    if (ctx !== null) return void runTrayAction(action, ctx, w);
    // The screen is on its way for the tray wish this one superseded: this
    // one rides on that arrival (one arrival, one entry).
    if (earlier.trayAction !== null && earlier.stage === "asked") return;
    openScreen(w.id);
  }

  /** A server was just picked: stop any tunnel and connect to it, under the pick's wish. */
  async function connectNow(ctx: ScreenContext, pick: Wish): Promise<void> {
    if (!d.inShell || !tunnel.isNewest(pick)) return;
    try {
      await syncStatus();
      if (!tunnel.isNewest(pick)) return;
      if (ctx.expired()) {
        tunnel.settle(pick);
        return ctx.showExpired();
      }
      await connectToChoice(pick, inFlight(snap.status));
    } catch (e) {
      console.error("connectNow failed:", e);
    }
  }

  function runTrayAction(action: TrayAction, ctx: ScreenContext, w: Wish): Promise<void> {
    const run = action === "connect" ? trayConnect(ctx, w) : trayReconnect(ctx, w);
    return run.catch(logged(`tray-${action} failed:`));
  }

  function handlerFor(event: (typeof EVENTS)[number], mine: number): EventHandler {
    return ({ payload }) => {
      if (mine !== session && event !== "tray-disconnect") return;
      switch (event) {
        case "vpn-status":
          if (typeof payload === "string") onStatus(payload);
          return;
        case "vpn-log":
          if (typeof payload === "string") onLog(payload);
          return;
        case "tray-connect":
          return onTray("connect");
        case "tray-reconnect":
          return onTray("reconnect");
        case "tray-disconnect":
          trayDisconnect().catch(logged("tray-disconnect failed:"));
          return;
      }
    };
  }

  async function register(event: (typeof EVENTS)[number], mine: number): Promise<boolean> {
    const held = event === "tray-disconnect";
    if (held) {
      if (trayDisconnectHeld) return true;
      trayDisconnectHeld = true;
    }
    let un: UnlistenFn;
    try {
      un = await d.listen(event, handlerFor(event, mine));
    } catch (e) {
      if (held) trayDisconnectHeld = false;
      console.error(`listening to ${event} failed:`, e);
      return false;
    }
    if (held) return true; // kept for the page's life, whatever the sign-in
    if (mine !== session) {
      un().catch(() => {});
      return false;
    }
    unlisteners.push(un);
    return true;
  }

  return {
    snapshot: () => snap,
    subscribe(fn: () => void): () => void {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    setStatus,
    /** Where tray Connect and Reconnect go while another screen is shown: an entry that carries the wish's number. */
    setOpenScreen(fn: (wish: number) => void): void {
      openScreen = fn;
    },

    /** Starts following the native side for a signed-in user; a second call does nothing. */
    start(): void {
      if (!d.inShell || listening) return;
      listening = true;
      const mine = ++session;
      void (async () => {
        const status = await register("vpn-status", mine);
        const log = status && (await register("vpn-log", mine));
        if (!log || mine !== session) return;
        d.notices.ensureNotificationPermission().catch(() => {});
        update({ eventsReady: true });
        await syncStatus();
      })();
      for (const e of EVENTS.slice(2)) void register(e, mine);
    },

    /** Removes every listener, also those whose registration is still on its way. */
    stop(): void {
      if (!listening) return;
      listening = false;
      session++;
      autoGeneration++;
      // Neither a tray wish that never reached the connection screen nor a
      // connect on its way asks anything more, and the next login starts
      // with no error or pending name of this one's.
      tunnel.endSignIn();
      update({ eventsReady: false, lastError: null });
      for (const un of unlisteners.splice(0)) un().catch(() => {});
    },

    /** The connection screen is shown; the returned function ends that. */
    attachScreen(ctx: ScreenContext): () => void {
      screen = ctx;
      return () => {
        if (screen === ctx) screen = null;
        autoGeneration++; // leaving supersedes every auto-connect evaluation
      };
    },

    /** Each arrival at the connection screen reads the flags anew. */
    readFlags,
    setFlag,
    syncStatus,

    /** The main button. */
    async toggle(ctx: ScreenContext): Promise<void> {
      if (!d.inShell) {
        if (snap.status === "disconnected") {
          if (ctx.expired()) return ctx.showExpired();
          setStatus("connecting");
          simulation = d.setTimer(() => {
            simulation = null;
            setStatus("connected");
          }, SIMULATED_CONNECT_MS);
        } else {
          if (simulation !== null) d.clearTimer(simulation);
          simulation = null;
          setStatus("disconnected");
          setFlag("manualDisabled", true);
        }
        return;
      }
      try {
        // What the button said when pressed is the wish: a Disconnect goes out at once.
        if (snap.status !== "disconnected") {
          await userDisconnect();
          return;
        }
        if (ctx.expired()) return ctx.showExpired();
        const w = tunnel.askConnect();
        await syncStatus();
        if (!tunnel.isNewest(w)) return;
        if (inFlight(snap.status)) return tunnel.settle(w);
        await connectToChoice(w);
      } catch (e) {
        console.error("VPN connect error:", e);
        setStatus("disconnected");
      }
    },

    /**
     * A pick on the server screen, numbered now: its profile is prepared and
     * the choice stored under its wish. The number of the wish to carry to
     * the connection screen, or null when a newer wish came meanwhile (the
     * pick connects to nothing). A refused pick rejects with its reason.
     */
    async pick(server: PickedServer): Promise<number | null> {
      const w = tunnel.askConnect({ byUser: false, announces: false, pick: true });
      try {
        return (await tunnel.pick(w, server)) ? w.id : null;
      } catch (e) {
        tunnel.settle(w);
        throw e;
      }
    },

    /**
     * A navigation entry that carries a wish (a tray action from another
     * screen, a pick) has reached the connection screen: the wish is run
     * there, once, while it is the newest.
     */
    async arrived(wish: number, ctx: ScreenContext): Promise<void> {
      const w = tunnel.take(wish);
      if (w === null) return;
      if (w.trayAction !== null) return runTrayAction(w.trayAction, ctx, w);
      await connectNow(ctx, w);
    },

    /** Connects by itself when every condition holds; a newer call or leaving the screen supersedes it. */
    async autoConnect(ctx: ScreenContext, isNewUser: boolean): Promise<AutoConnectStop | null> {
      if (!d.inShell) return null;
      const mine = ++autoGeneration;
      const asked = tunnel.newest();
      // Any wish of the user's since, or a connect of theirs still on its way, comes first.
      const superseded = () => mine !== autoGeneration || !tunnel.isNewest(asked) || tunnel.connectOnItsWay();
      try {
        const stop = await autoConnectStop({
          isNewUser,
          autoConnectOn: d.getAutoConnect,
          superseded,
          manualDisabled: () => snap.manualDisabled,
          hasConnectedOnce: () => snap.hasConnectedOnce,
          expired: () => ctx.expired(),
          nativeStatus: async () => {
            try {
              return await d.vpn.status();
            } catch {
              return snap.status;
            }
          },
        });
        if (stop !== null) return stop;
        await connectToChoice(tunnel.askConnect({ byUser: false, announces: false }));
        return null;
      } catch (e) {
        console.error("Auto connect failed:", e);
        if (!superseded()) setStatus("disconnected");
        return null;
      }
    },

    /**
     * The page is about to restart (an update installed, a sign-out): the
     * tunnel goes down as on the user's word, superseding any connect on its
     * way; a failure is ignored.
     */
    async disconnectForRestart(): Promise<void> {
      if (!d.inShell) return;
      await tunnel.disconnect(false);
    },

    /** Just registered with one click: no auto-connect until the first connect by hand. */
    async welcomeNewUser(): Promise<void> {
      setFlag("hasConnectedOnce", false);
      if (await tunnel.disconnect(true)) setStatus("disconnected");
    },

  };
}

export type ConnectionController = ReturnType<typeof createConnectionController>;
