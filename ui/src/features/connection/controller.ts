// The connection side of a signed-in user: the native events it follows, the
// tunnel commands it sends and the few facts it keeps between them. It lives
// above the routes, so a status change, a loss notice or a tray action is
// never missed while another screen is shown. The connection screen lends it
// what only the screen knows (the expiry, its sheets, the name it shows) while
// it is shown; tray Connect and Reconnect elsewhere bring the user there first.
import type { EventHandler, UnlistenFn } from "../../shared/bridge";
import { otherLocalKeys, type SelectedServer, type VpnCredentials } from "../../shared/storage";
import { errorText } from "../../shared/errorText";
import { needsKillSwitchState, profileSourceFor } from "../../shared/profileSource";
import { autoConnectStop, isBusyStatus, isStatus, MISSING_CREDENTIALS, pendingNameFor, type AutoConnectStop } from "./rules";

export const NOTICE_TITLE = "Quelmar VPN";
export const trayNotices = {
  connecting: "Connecting to your selected server...",
  reconnecting: "Reconnecting to your selected server...",
  disconnected: "VPN disconnected.",
} as const;

/** Between a disconnect's answer and the connect that follows it. */
export const RECONNECT_PAUSE_MS = 250;
/** Outside the program's window the main button only plays the connect. */
export const SIMULATED_CONNECT_MS = 1_500;

export const FLAG_KEYS = {
  manualDisabled: otherLocalKeys.manualDisabled,
  hasConnectedOnce: otherLocalKeys.hasConnectedOnce,
} as const;
export type FlagName = keyof typeof FLAG_KEYS;

export type TrayAction = "connect" | "reconnect";

export interface ConnectionDeps {
  inShell: boolean;
  vpn: {
    connect(configPath: string, username: string, password: string): Promise<unknown>;
    disconnect(): Promise<unknown>;
    status(): Promise<string>;
    killSwitchEnabled(): Promise<boolean>;
  };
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
  let busy = false;
  // What the user asked last: every disconnect the user asks for moves it on,
  // and a connect started before that sends nothing more to the engine.
  let intent = 0;
  // The wish served by the connect between its local "connecting" and the
  // engine's answer to its `vpn_connect`: the engine's own status says
  // "disconnected" meanwhile, so only this keeps a second connect from
  // starting. A connect the user has superseded no longer counts, or a slow
  // credentials read would swallow the request that came after it. (One that
  // is already inside the engine still makes the engine refuse the next one
  // until it has ended there; that refusal is shown.)
  let connectInFlightFor: number | null = null;
  const connectInFlight = () => connectInFlightFor === intent;
  let pendingName: string | null = null;
  let screen: ScreenContext | null = null;
  let openScreen: (action: TrayAction) => void = () => {};
  // A tray action on its way to the connection screen: one arrival, one entry.
  let screenOnItsWay = false;

  // Listening: one session per sign-in; a registration that completes after
  // its session ended is removed at once.
  let session = 0;
  let listening = false;
  let unlisteners: UnlistenFn[] = [];
  // The tray's Disconnect outlives the sign-in: a tunnel that is up when the
  // login goes (a rejected token) must still be stoppable from the tray.
  let trayDisconnectHeld = false;

  let autoGeneration = 0;
  // Navigation entries whose request (a tray action, a connect to a new pick) was taken.
  const takenEntries = new Set<string>();
  let simulation: unknown = null;

  function update(changes: Partial<ConnectionSnapshot>): void {
    snap = { ...snap, ...changes };
    for (const s of subscribers) s();
  }
  const setStatus = (status: string) => update({ status });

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

  async function disconnectQuietly(): Promise<void> {
    try {
      await d.vpn.disconnect();
    } catch {
      // a disconnect's failure changes nothing here: the status is set all the same
    }
  }

  /** The profile of a connect to the stored choice. */
  async function profileSource(choice: SelectedServer | null): Promise<string> {
    let killSwitchOn = false;
    if (d.inShell && needsKillSwitchState(choice)) {
      try {
        killSwitchOn = (await d.vpn.killSwitchEnabled()) === true;
      } catch {
        killSwitchOn = false;
      }
    }
    return profileSourceFor(choice, killSwitchOn, d.defaultProfile);
  }

  /** The user's wish as it stands now; a connect carries the one it was asked under. */
  const currentIntent = () => intent;
  const superseded = (asked: number) => asked !== intent;

  /** The one way every connect reaches the engine; `asked` is the wish it serves. */
  async function connectWithProfile(source: string, asked: number = intent): Promise<void> {
    if (!d.inShell || busy || connectInFlight() || superseded(asked)) return;
    busy = true;
    connectInFlightFor = asked;
    try {
      update({ lastError: null, status: "connecting" });
      const creds = await d.getVpnCredentials();
      // A disconnect meanwhile has already set the status; nothing more is sent.
      if (superseded(asked)) return;
      if (!creds || !creds.username || !creds.password) {
        fail(MISSING_CREDENTIALS);
        return;
      }
      try {
        await d.vpn.connect(source, creds.username, creds.password);
      } catch (e) {
        if (!superseded(asked)) fail(errorText(e));
      }
    } finally {
      if (connectInFlightFor === asked) connectInFlightFor = null;
    }
  }

  function fail(text: string): void {
    pendingName = null;
    busy = false;
    update({ lastError: text, status: "disconnected" });
  }

  /** Takes the engine's status; a failure keeps ours. */
  async function syncStatus(): Promise<void> {
    if (!d.inShell) return;
    try {
      const s = await d.vpn.status();
      // A connect on its way knows better than the engine, which has not heard of it yet.
      if (isStatus(s) && !connectInFlight()) {
        busy = isBusyStatus(s);
        setStatus(s);
      }
    } catch (e) {
      console.error("vpn_status sync failed:", e);
    }
  }

  /** A disconnect the user asked for (main button, tray, connect to a new choice): it supersedes every connect on its way. */
  async function userDisconnect(): Promise<void> {
    intent++;
    d.notices.suppressLossNotices();
    pendingName = null;
    busy = false;
    await disconnectQuietly();
  }

  async function connectToChoice(announce: boolean, asked: number): Promise<void> {
    if (superseded(asked)) return;
    const choice = await d.getSelectedServer();
    if (superseded(asked)) return;
    const source = await profileSource(choice);
    if (superseded(asked)) return;
    if (announce) pendingName = pendingNameFor(choice?.name, screen?.shownName());
    await connectWithProfile(source, asked);
  }

  const inFlight = (s: string) => s === "connected" || s === "connecting" || s === "waiting_network";

  function onStatus(text: string): void {
    d.notices.notifyStatusChange(text).catch(logged("VPN status notification failed:"));
    if (isStatus(text)) {
      busy = isBusyStatus(text);
      setStatus(text);
      if (text === "connected") {
        const name = pendingName;
        pendingName = null;
        update({ lastError: null });
        setFlag("hasConnectedOnce", true);
        setFlag("manualDisabled", false);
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
    intent++;
    d.notices.suppressLossNotices();
    setFlag("manualDisabled", true);
    busy = false;
    await disconnectQuietly();
    setStatus("disconnected");
    d.notices.notifyOnce(NOTICE_TITLE, trayNotices.disconnected).catch(logged("tray-disconnect failed:"));
  }

  /** Tray Connect while the connection screen is shown. */
  async function trayConnect(ctx: ScreenContext): Promise<void> {
    const asked = currentIntent();
    setFlag("manualDisabled", false);
    await syncStatus();
    if (inFlight(snap.status)) return;
    if (ctx.expired()) {
      ctx.showExpired();
      return;
    }
    if (superseded(asked)) return;
    d.notices.notifyOnce(NOTICE_TITLE, trayNotices.connecting).catch(logged("tray-connect failed:"));
    await connectToChoice(true, asked);
  }

  /** Tray Reconnect while the connection screen is shown, from any status. */
  async function trayReconnect(ctx: ScreenContext): Promise<void> {
    setFlag("manualDisabled", false);
    if (ctx.expired()) {
      ctx.showExpired();
      return;
    }
    d.notices.notifyOnce(NOTICE_TITLE, trayNotices.reconnecting).catch(logged("tray-reconnect failed:"));
    await userDisconnect();
    const asked = currentIntent();
    await d.wait(RECONNECT_PAUSE_MS);
    await connectToChoice(true, asked);
  }

  function onTray(action: TrayAction): void {
    const ctx = screen;
    if (ctx === null) {
      // Another screen is shown: the connection screen acts on arrival. A
      // second action before it is there rides on the first one's arrival.
      if (screenOnItsWay) return;
      screenOnItsWay = true;
      openScreen(action);
      return;
    }
    runTrayAction(action, ctx);
  }

  function runTrayAction(action: TrayAction, ctx: ScreenContext): void {
    const run = action === "connect" ? trayConnect(ctx) : trayReconnect(ctx);
    run.catch(logged(`tray-${action} failed:`));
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
    /** Where tray Connect and Reconnect go while another screen is shown. */
    setOpenScreen(fn: (action: TrayAction) => void): void {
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
      screenOnItsWay = false;
      update({ eventsReady: false });
      for (const un of unlisteners.splice(0)) un().catch(() => {});
    },

    /** The connection screen is shown; the returned function ends that. */
    attachScreen(ctx: ScreenContext): () => void {
      screen = ctx;
      screenOnItsWay = false;
      return () => {
        if (screen === ctx) screen = null;
        autoGeneration++; // leaving supersedes every auto-connect evaluation
      };
    },

    /** Each arrival at the connection screen reads the flags anew. */
    readFlags,
    setFlag,
    syncStatus,
    connectWithProfile,
    profileSource,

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
        await syncStatus();
        if (snap.status === "disconnected") {
          if (ctx.expired()) return ctx.showExpired();
          setFlag("manualDisabled", false);
          await connectToChoice(true, currentIntent());
        } else {
          await userDisconnect();
          setFlag("manualDisabled", true);
          setStatus("disconnected");
        }
      } catch (e) {
        console.error("VPN connect error:", e);
        busy = false;
        setStatus("disconnected");
      }
    },

    /** A server was just picked: stop any tunnel and connect to it. */
    async connectNow(ctx: ScreenContext): Promise<void> {
      if (!d.inShell) return;
      try {
        let asked = currentIntent();
        await syncStatus();
        if (ctx.expired()) return ctx.showExpired();
        setFlag("manualDisabled", false);
        const choice = await d.getSelectedServer();
        const source = await profileSource(choice);
        if (superseded(asked)) return;
        if (inFlight(snap.status)) {
          await userDisconnect();
          setStatus("disconnected");
          asked = currentIntent();
          await d.wait(RECONNECT_PAUSE_MS);
        }
        await connectWithProfile(source, asked);
      } catch (e) {
        console.error("connectNow failed:", e);
      }
    },

    /** A tray action that brought the user to the connection screen. */
    runTrayAction,

    /** Whether the request of this navigation entry is still to be handled; true once per entry. */
    takeEntry(key: string): boolean {
      if (takenEntries.has(key)) return false;
      takenEntries.add(key);
      return true;
    },

    /** Connects by itself when every condition holds; a newer call or leaving the screen supersedes it. */
    async autoConnect(ctx: ScreenContext, isNewUser: boolean): Promise<AutoConnectStop | null> {
      if (!d.inShell) return null;
      const mine = ++autoGeneration;
      const asked = currentIntent();
      const superseded = () => mine !== autoGeneration || asked !== intent;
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
        await connectToChoice(false, asked);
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
      await userDisconnect();
    },

    /** Just registered with one click: no auto-connect until the first connect by hand. */
    async welcomeNewUser(): Promise<void> {
      intent++;
      setFlag("hasConnectedOnce", false);
      setFlag("manualDisabled", true);
      if (d.inShell) await disconnectQuietly();
      setStatus("disconnected");
    },

  };
}

export type ConnectionController = ReturnType<typeof createConnectionController>;
