import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { EventHandler } from "../../shared/bridge";
import type { SelectedServer } from "../../shared/storage";
import { createConnectionController, type ConnectionDeps, type ScreenContext } from "./controller";
import { createTunnel, RECONNECT_PAUSE_MS, type PickedServer } from "./tunnel";

const DEFAULT = "https://profiles.example.net/openvpn/quelmar-switzerland.ovpn";

/** A native side that records every call and lets a test send events and hold answers. */
function nativeSide() {
  const log: string[] = [];
  const handlers = new Map<number, { event: string; h: EventHandler }>();
  let nextId = 1;
  const flags = new Map<string, string>();
  let status = "disconnected";
  const held = new Map<string, () => void>();
  // Steps that are no command: the credentials read and the pause before a reconnect.
  const gates = new Map<string, Promise<void>>();
  const onceGates = new Set<string>();
  const gate = (name: string) => {
    const g = gates.get(name) ?? Promise.resolve();
    if (onceGates.delete(name)) gates.delete(name);
    return g;
  };
  const hold = (cmd: string) =>
    new Promise<void>((resolve) => {
      held.set(cmd, resolve);
    });
  const fake = {
    log,
    flags,
    listenDelay: 0,
    holdNext: new Set<string>(),
    failing: new Map<string, unknown>(),
    selected: null as SelectedServer | null,
    killSwitch: false,
    sid: 0,
    credentials: { username: "u", password: "p" } as { username: string; password: string } | null,
    set status(s: string) {
      status = s;
    },
    /** Holds a step until the returned function is called; `once`: only its next run. */
    holdStep(name: "credentials" | "wait", once = false): () => void {
      let open!: () => void;
      const held = new Promise<void>((r) => (open = r));
      gates.set(name, held);
      if (once) onceGates.add(name);
      return () => {
        if (gates.get(name) === held) gates.delete(name);
        open();
      };
    },
    release(cmd: string) {
      held.get(cmd)?.();
      held.delete(cmd);
    },
    emit(event: string, payload: unknown) {
      for (const [id, l] of handlers) if (l.event === event) l.h({ event, id, payload: payload as never });
    },
    listening: () => [...handlers.values()].map((l) => l.event).sort(),
  };
  const cmd = async (name: string, value: () => unknown) => {
    log.push(name);
    if (fake.holdNext.has(name)) {
      fake.holdNext.delete(name);
      await hold(name);
    }
    if (fake.failing.has(name)) throw fake.failing.get(name);
    return value();
  };
  const deps: ConnectionDeps = {
    inShell: true,
    vpn: {
      connect: (c, u, p) => cmd(`vpn_connect ${c} ${u} ${p}`, () => null),
      disconnect: () => cmd("vpn_disconnect", () => null),
      status: () => cmd("vpn_status", () => status) as Promise<string>,
      killSwitchEnabled: () => cmd("vpn_kill_switch_enabled", () => fake.killSwitch) as Promise<boolean>,
      prefetchConfig: (u) => cmd(`vpn_prefetch_config ${u}`, () => `/tmp/quelmar-vpn-desktop/config-${++fake.sid}.ovpn`) as Promise<string>,
    },
    storeChoice: async (choice) => {
      log.push(`remember ${choice.configUrl}`);
      fake.selected = choice;
    },
    listen: async (event, h) => {
      if (fake.listenDelay) await new Promise((r) => setTimeout(r, fake.listenDelay));
      const id = nextId++;
      handlers.set(id, { event, h });
      return async () => {
        handlers.delete(id);
      };
    },
    getVpnCredentials: async () => {
      await gate("credentials");
      return fake.credentials;
    },
    getSelectedServer: async () => fake.selected,
    getAutoConnect: async () => true,
    notices: {
      notifyOnce: async (t, b) => void log.push(`notifyOnce ${t}: ${b}`),
      notifyStatusChange: async (s) => void log.push(`notifyStatusChange ${s}`),
      notifyLogLine: async (l) => void log.push(`notifyLogLine ${l}`),
      notifyConnectedTo: async (n) => void log.push(`notifyConnectedTo ${n}`),
      suppressLossNotices: () => void log.push("suppressLossNotices"),
      ensureNotificationPermission: async () => (log.push("ensureNotificationPermission"), true),
    },
    flagStore: { get: (k) => flags.get(k) ?? null, set: (k, v) => void flags.set(k, v) },
    defaultProfile: DEFAULT,
    wait: async (ms) => {
      log.push(`wait ${ms}`);
      await gate("wait");
    },
    setTimer: (fn, ms) => setTimeout(fn, ms),
    clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  };
  return { fake, deps };
}

const settle = () => new Promise((r) => setTimeout(r, 0));
const screen = (expired = false): ScreenContext & { expiredShown: number } => {
  const s = {
    expiredShown: 0,
    expired: () => expired,
    showExpired: () => void s.expiredShown++,
    shownName: () => "Shown Name",
  };
  return s;
};
const ALL = ["tray-connect", "tray-disconnect", "tray-reconnect", "vpn-log", "vpn-status"];
const SERVER_N: PickedServer = { name: "N", configUrl: "https://x/n.ovpn", countryCode: null, serverId: null };

/** A pick on the server screen, and its hand-over to the connection screen when it is still the wish to connect. */
async function pickAndArrive(ctrl: ReturnType<typeof createConnectionController>, s: ScreenContext, server: PickedServer = SERVER_N) {
  const wish = await ctrl.pick(server);
  if (wish !== null) await ctrl.arrived(wish, s);
}

let n: ReturnType<typeof nativeSide>;
let c: ReturnType<typeof createConnectionController>;
beforeEach(() => {
  n = nativeSide();
  c = createConnectionController(n.deps);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("listening", () => {
  it("one listener per event once started; the events are followed, then the status is read", async () => {
    c.start();
    c.start();
    await settle();
    await settle();
    expect(n.fake.listening()).toEqual(ALL);
    expect(c.snapshot().eventsReady).toBe(true);
    expect(n.fake.log).toEqual(["ensureNotificationPermission", "vpn_status"]);
  });

  it("stopping removes all, also registrations that complete afterwards", async () => {
    n.fake.listenDelay = 20;
    c.start();
    c.stop();
    c.start();
    c.stop();
    c.start();
    // Every registration is answered 20 ms after it was asked, in order: once
    // the last start's are all in, so are the stopped starts', which must have
    // been removed. A loaded machine may take longer than that.
    await vi.waitFor(() => expect(n.fake.listening()).toEqual(ALL), { timeout: 5000 });
    await new Promise((r) => setTimeout(r, 40));
    expect(n.fake.listening()).toEqual(ALL);
    c.stop();
    await settle();
    // The tray's Disconnect alone stays, one listener for the page's life.
    expect(n.fake.listening()).toEqual(["tray-disconnect"]);
    expect(c.snapshot().eventsReady).toBe(false);
  });

  it("outside the program's window nothing is listened to", async () => {
    c = createConnectionController({ ...n.deps, inShell: false });
    c.start();
    await settle();
    expect(n.fake.listening()).toEqual([]);
  });
});

describe("status events", () => {
  beforeEach(async () => {
    c.start();
    await settle();
    await settle();
    n.fake.log.length = 0;
  });

  it("\"error: x\" then \"disconnected\": disconnected, busy clear, the error kept", async () => {
    n.fake.emit("vpn-status", "connecting");
    expect(c.snapshot().status).toBe("connecting");
    vi.spyOn(console, "error").mockImplementation(() => {});
    n.fake.emit("vpn-status", "error: TLS handshake failed");
    expect(c.snapshot()).toMatchObject({ status: "disconnected", lastError: "error: TLS handshake failed" });
    n.fake.emit("vpn-status", "disconnected");
    expect(c.snapshot().status).toBe("disconnected");
    // Not busy any more: a connect goes through.
    await c.toggle(screen());
    expect(n.fake.log).toContain(`vpn_connect ${DEFAULT} u p`);
    expect(n.fake.log.filter((l) => l.startsWith("notifyStatusChange"))).toEqual([
      "notifyStatusChange connecting",
      "notifyStatusChange error: TLS handshake failed",
      "notifyStatusChange disconnected",
    ]);
  });

  it("\"connected\" sets the flags and announces the pending name once", async () => {
    n.fake.flags.set("vpn_manual_disabled", "1");
    n.fake.selected = { name: "Germany – Berlin", configUrl: "https://x/de.ovpn", countryCode: "de", serverId: "1" };
    c.attachScreen(screen());
    n.fake.status = "disconnected";
    await c.toggle(screen());
    n.fake.emit("vpn-status", "connected");
    n.fake.emit("vpn-status", "connected");
    await settle();
    expect(n.fake.flags.get("vpn_has_connected_once")).toBe("1");
    expect(n.fake.flags.get("vpn_manual_disabled")).toBe("0");
    expect(n.fake.log.filter((l) => l.startsWith("notifyConnectedTo"))).toEqual(["notifyConnectedTo Germany – Berlin"]);
  });

  it("a status read answered after a newer event is not applied", async () => {
    n.fake.status = "disconnected";
    n.fake.holdNext.add("vpn_status");
    const sync = c.syncStatus();
    await settle();
    n.fake.emit("vpn-status", "connected");
    n.fake.release("vpn_status");
    await sync;
    expect(c.snapshot().status).toBe("connected");
    // With no event meanwhile, the engine's answer is taken.
    await c.syncStatus();
    expect(c.snapshot().status).toBe("disconnected");
  });

  it("log lines go to the notification policy; texts that are no status are ignored", () => {
    n.fake.emit("vpn-log", "[ui] Starting OpenVPN (sid=1)");
    n.fake.emit("vpn-status", "sleeping");
    expect(c.snapshot().status).toBe("disconnected");
    expect(n.fake.log).toEqual(["notifyLogLine [ui] Starting OpenVPN (sid=1)", "notifyStatusChange sleeping"]);
  });
});

describe("a connect", () => {
  it("shows \"connecting\" before the engine answers, and drops a second Connect meanwhile", async () => {
    c.start();
    await settle();
    await settle();
    c.attachScreen(screen());
    n.fake.holdNext.add(`vpn_connect ${DEFAULT} u p`);
    const first = c.toggle(screen());
    await settle();
    await settle();
    expect(c.snapshot().status).toBe("connecting");
    n.fake.emit("tray-connect", null);
    await settle();
    n.fake.release(`vpn_connect ${DEFAULT} u p`);
    await first;
    expect(n.fake.log.filter((l) => l.startsWith("vpn_connect"))).toEqual([`vpn_connect ${DEFAULT} u p`]);
  });

  it.each([
    ["missing credentials", null, undefined, "Missing VPN credentials. Please log in again."],
    ["a refused connect", { username: "u", password: "p" }, "A connect is already running", "A connect is already running"],
    ["a failure without text", { username: "u", password: "p" }, 17, "Unknown error"],
  ])("%s: disconnected with the text kept, and not busy", async (_, creds, failure, text) => {
    n.fake.credentials = creds;
    if (failure !== undefined) n.fake.failing.set(`vpn_connect ${DEFAULT} u p`, failure);
    await c.toggle(screen());
    expect(c.snapshot()).toMatchObject({ status: "disconnected", lastError: text });
    n.fake.credentials = { username: "u", password: "p" };
    n.fake.failing.clear();
    await c.toggle(screen());
    expect(n.fake.log.filter((l) => l.startsWith("vpn_connect")).length).toBe(failure === undefined ? 1 : 2);
  });

  it.each([
    ["no server chosen: the default profile", null, false, DEFAULT, false],
    ["a profile URL", { configUrl: "https://x/de.ovpn" }, false, "https://x/de.ovpn", false],
    ["a prefetched path with the kill switch on", { configUrl: "/tmp/c-3.ovpn", profileUrl: "https://x/de.ovpn" }, true, "/tmp/c-3.ovpn", true],
    ["a prefetched path with the kill switch off: the URL", { configUrl: "/tmp/c-3.ovpn", profileUrl: "https://x/de.ovpn" }, false, "https://x/de.ovpn", true],
  ])("%s", async (_, choice, ks, want, asked) => {
    n.fake.selected = choice === null ? null : { name: "S", countryCode: null, serverId: null, ...choice };
    n.fake.killSwitch = ks;
    await c.toggle(screen());
    expect(n.fake.log.filter((l) => l.startsWith("vpn_connect"))).toEqual([`vpn_connect ${want} u p`]);
    expect(n.fake.log.includes("vpn_kill_switch_enabled")).toBe(asked);
  });

  it.each([
    ["prepared again from the server's URL, stored and used", "https://x/de.ovpn", ["vpn_connect /tmp/c-3.ovpn u p", "vpn_prefetch_config https://x/de.ovpn", "remember /tmp/quelmar-vpn-desktop/config-1.ovpn", "vpn_connect /tmp/quelmar-vpn-desktop/config-1.ovpn u p"], null],
    ["without the server's URL: the engine's text is shown", undefined, ["vpn_connect /tmp/c-3.ovpn u p"], "Config file not found: /tmp/c-3.ovpn"],
  ])("a prepared profile the engine no longer finds (emptied by a restart of the machine): %s", async (_, profileUrl, sent, error) => {
    n.fake.selected = { name: "S", configUrl: "/tmp/c-3.ovpn", ...(profileUrl ? { profileUrl } : {}), countryCode: null, serverId: null };
    n.fake.killSwitch = true;
    n.fake.failing.set("vpn_connect /tmp/c-3.ovpn u p", "Config file not found: /tmp/c-3.ovpn");
    await c.toggle(screen());
    expect(n.fake.log.filter((l) => /^(vpn_connect|vpn_prefetch|remember)/.test(l))).toEqual(sent);
    expect(c.snapshot()).toMatchObject({ lastError: error, status: error === null ? "connecting" : "disconnected" });
  });

  it("a kill-switch query that fails counts as off", async () => {
    n.fake.selected = { name: "S", configUrl: "/tmp/c-3.ovpn", profileUrl: "https://x/de.ovpn", countryCode: null, serverId: null };
    n.fake.failing.set("vpn_kill_switch_enabled", "no engine");
    await c.toggle(screen());
    expect(n.fake.log).toContain("vpn_connect https://x/de.ovpn u p");
  });
});

describe("the main button", () => {
  it("connected: disconnect with the busy flag cleared first and the user's mark set; no notice", async () => {
    n.fake.status = "connected";
    n.fake.failing.set("vpn_disconnect", "gone");
    c.setStatus("connected");
    await c.toggle(screen());
    // Sent at once, as the button said: no status read comes first.
    expect(n.fake.log).toEqual(["suppressLossNotices", "vpn_disconnect"]);
    expect(c.snapshot()).toMatchObject({ status: "disconnected", manualDisabled: true });
  });

  it("expired: the expired sheet and no command", async () => {
    const s = screen(true);
    await c.toggle(s);
    expect(s.expiredShown).toBe(1);
    expect(n.fake.log).toEqual([]);
  });

  it("outside the program's window: connecting, connected 1,500 ms later, and back", async () => {
    vi.useFakeTimers();
    c = createConnectionController({ ...n.deps, inShell: false });
    await c.toggle(screen());
    expect(c.snapshot().status).toBe("connecting");
    vi.advanceTimersByTime(1_499);
    expect(c.snapshot().status).toBe("connecting");
    vi.advanceTimersByTime(1);
    expect(c.snapshot().status).toBe("connected");
    await c.toggle(screen());
    expect(c.snapshot()).toMatchObject({ status: "disconnected", manualDisabled: true });
    expect(n.fake.log).toEqual([]);
  });
});

describe("the tray", () => {
  beforeEach(async () => {
    c.start();
    await settle();
    await settle();
    n.fake.log.length = 0;
  });

  it("Disconnect on any screen: the tunnel goes down and the notice goes out", async () => {
    n.fake.emit("vpn-status", "connected");
    n.fake.log.length = 0;
    n.fake.emit("tray-disconnect", null);
    await settle();
    expect(n.fake.log).toEqual(["suppressLossNotices", "vpn_disconnect", "notifyOnce Quelmar VPN: VPN disconnected."]);
    expect(c.snapshot()).toMatchObject({ status: "disconnected", manualDisabled: true });
  });

  it.each(["connect", "reconnect"] as const)("%s on another screen opens the connection screen", async (action) => {
    const opened: number[] = [];
    c.setOpenScreen((w) => opened.push(w));
    n.fake.emit(`tray-${action}`, null);
    await settle();
    expect(opened).toHaveLength(1);
    expect(n.fake.log).toEqual([]);
  });

  it("Connect on the connection screen while busy or connected does nothing", async () => {
    c.attachScreen(screen());
    for (const s of ["connected", "connecting", "waiting_network"]) {
      n.fake.status = s;
      n.fake.emit("tray-connect", null);
      await settle();
      await settle();
    }
    expect(n.fake.log.filter((l) => !l.startsWith("notifyStatusChange") && l !== "vpn_status")).toEqual([]);
  });

  it("Reconnect while disconnected: disconnect, 250 ms, then connect with the chosen server's name pending", async () => {
    c.attachScreen(screen());
    n.fake.selected = { name: "Sweden – Stockholm", configUrl: "https://x/se.ovpn", countryCode: "se", serverId: "5" };
    n.fake.emit("tray-reconnect", null);
    for (let i = 0; i < 6; i++) await settle();
    expect(n.fake.log).toEqual([
      "notifyOnce Quelmar VPN: Reconnecting to your selected server...",
      "suppressLossNotices",
      "vpn_disconnect",
      "wait 250",
      "vpn_connect https://x/se.ovpn u p",
    ]);
    n.fake.emit("vpn-status", "connected");
    await settle();
    expect(n.fake.log).toContain("notifyConnectedTo Sweden – Stockholm");
  });

  it("Connect with an expired subscription: the user's mark cleared and the expired sheet", async () => {
    n.fake.flags.set("vpn_manual_disabled", "1");
    const s = screen(true);
    c.attachScreen(s);
    n.fake.emit("tray-connect", null);
    for (let i = 0; i < 4; i++) await settle();
    expect(s.expiredShown).toBe(1);
    expect(n.fake.flags.get("vpn_manual_disabled")).toBe("0");
    expect(n.fake.log).toEqual(["vpn_status"]);
  });
});

describe("connect-now", () => {
  it("connected: stop first, 250 ms, then connect to the new choice; no name is announced", async () => {
    c.start();
    await settle();
    await settle();
    n.fake.status = "connected";
    n.fake.log.length = 0;
    await pickAndArrive(c, screen());
    expect(n.fake.log).toEqual([
      "vpn_kill_switch_enabled",
      "remember https://x/n.ovpn",
      "vpn_status",
      "suppressLossNotices",
      "vpn_disconnect",
      "wait 250",
      "vpn_connect https://x/n.ovpn u p",
    ]);
    n.fake.emit("vpn-status", "connected");
    await settle();
    expect(n.fake.log.some((l) => l.startsWith("notifyConnectedTo"))).toBe(false);
  });
});

describe("auto-connect", () => {
  it("a leave of the screen while the status is asked keeps it from connecting", async () => {
    n.fake.flags.set("vpn_has_connected_once", "1");
    c.readFlags();
    const detach = c.attachScreen(screen());
    n.fake.holdNext.add("vpn_status");
    const run = c.autoConnect(screen(), false);
    await settle();
    detach();
    n.fake.release("vpn_status");
    expect(await run).toBe("superseded");
    expect(n.fake.log).toEqual(["vpn_status"]);
  });

  it("all conditions hold: connects without announcing", async () => {
    n.fake.flags.set("vpn_has_connected_once", "1");
    c.readFlags();
    expect(await c.autoConnect(screen(), false)).toBeNull();
    expect(n.fake.log).toEqual(["vpn_status", `vpn_connect ${DEFAULT} u p`]);
  });
});

describe("restart after an update", () => {
  it("takes the tunnel down and ignores a failure", async () => {
    n.fake.failing.set("vpn_disconnect", "no engine");
    await expect(c.disconnectForRestart()).resolves.toBeUndefined();
    expect(n.fake.log).toEqual(["suppressLossNotices", "vpn_disconnect"]);
  });
});

describe("the user's requests in any order", () => {
  beforeEach(async () => {
    c.start();
    await settle();
    await settle();
    c.attachScreen(screen());
    n.fake.log.length = 0;
  });
  const connects = () => n.fake.log.filter((l) => l.startsWith("vpn_connect"));
  const drain = async () => {
    for (let i = 0; i < 10; i++) await settle();
  };
  const starts = {
    "the main button": () => void c.toggle(screen()),
    "tray Connect": () => n.fake.emit("tray-connect", null),
    "tray Reconnect": () => n.fake.emit("tray-reconnect", null),
    "connect-now": () => void pickAndArrive(c, screen(), { ...SERVER_N, configUrl: DEFAULT }),
  } as const;

  it.each([
    ["the main button", "credentials"],
    ["tray Connect", "credentials"],
    ["tray Reconnect", "credentials"],
    ["tray Reconnect", "wait"],
    ["connect-now", "credentials"],
  ] as const)("%s, then tray Disconnect while the %s step is held: nothing is sent after it", async (start, step) => {
    if (start === "connect-now") n.fake.status = "connected";
    const release = n.fake.holdStep(step);
    starts[start]();
    await drain();
    n.fake.emit("tray-disconnect", null);
    await drain();
    release();
    await drain();
    expect(connects()).toEqual([]);
    expect(c.snapshot()).toMatchObject({ status: "disconnected", manualDisabled: true });
    // A request after the disconnect is served again.
    n.fake.status = "disconnected";
    await c.toggle(screen());
    expect(connects()).toEqual(["vpn_connect " + DEFAULT + " u p"]);
  });

  it.each(["credentials", "wait"] as const)(
    "a restart of the page (a sign-out, an update) while a reconnect's %s step is held: nothing is sent after it",
    async (step) => {
      const release = n.fake.holdStep(step);
      starts["tray Reconnect"]();
      await drain();
      await c.disconnectForRestart();
      release();
      await drain();
      expect(connects()).toEqual([]);
    },
  );

  it.each(["credentials", "wait"] as const)(
    "a sign-in that ends (a rejected token) while a reconnect's %s step is held: nothing is sent after it, and the tunnel is left as it is",
    async (step) => {
      const release = n.fake.holdStep(step);
      starts["tray Reconnect"]();
      await drain();
      const stops = n.fake.log.filter((l) => l === "vpn_disconnect").length;
      c.stop();
      release();
      await drain();
      expect(connects()).toEqual([]);
      expect(n.fake.log.filter((l) => l === "vpn_disconnect").length).toBe(stops);
    },
  );

  it("a pick whose sign-in ends before it reaches the connection screen holds off nothing of the next sign-in, which starts with no error of the last", async () => {
    n.fake.failing.set("vpn_connect " + DEFAULT + " u p", new Error("Failed to download config: timed out"));
    await c.toggle(screen());
    await drain();
    expect(c.snapshot().lastError).toBe("Failed to download config: timed out");
    n.fake.failing.clear();
    n.fake.holdNext.add("vpn_kill_switch_enabled");
    void c.pick(SERVER_N); // its profile is still being prepared when the login goes
    c.stop();
    c.start();
    await drain();
    c.attachScreen(screen());
    expect(c.snapshot().lastError).toBeNull();
    n.fake.emit("tray-connect", null);
    await drain();
    expect(connects()).toEqual(["vpn_connect " + DEFAULT + " u p", "vpn_connect " + DEFAULT + " u p"]);
  });

  it.each([
    ["tray Reconnect", () => n.fake.emit("tray-reconnect", null)],
    ["a server picked (connect-now)", () => void pickAndArrive(c, screen(), { ...SERVER_N, configUrl: DEFAULT })],
    ["tray Disconnect, then the main button", async () => {
      n.fake.emit("tray-disconnect", null);
      await drain();
      n.fake.status = "disconnected";
      await c.toggle(screen());
    }],
  ])("a connect whose credentials read is held, then %s: the later request is served while the first is still held", async (_, then) => {
    // In the page, readers of the pair share one read; held here for the first
    // connect only, so that what the controller itself holds off shows.
    const release = n.fake.holdStep("credentials", true);
    starts["the main button"]();
    await drain();
    await then();
    await drain();
    expect(connects()).toEqual(["vpn_connect " + DEFAULT + " u p"]);
    release();
    await drain();
    expect(connects()).toEqual(["vpn_connect " + DEFAULT + " u p"]);
    expect(c.snapshot().status).toBe("connecting");
  });

  it("the superseded connect's end leaves the newer one's claim alone: a tray Connect while the newer one waits for the engine starts nothing", async () => {
    const release = n.fake.holdStep("credentials", true);
    starts["the main button"]();
    await drain();
    n.fake.emit("tray-disconnect", null);
    await drain();
    n.fake.status = "disconnected";
    n.fake.holdNext.add("vpn_connect " + DEFAULT + " u p");
    void c.toggle(screen()); // reaches the engine, which has not answered yet
    await drain();
    release(); // the first connect ends, superseded
    await drain();
    n.fake.emit("tray-connect", null); // the engine still says "disconnected"
    await drain();
    expect(connects()).toEqual(["vpn_connect " + DEFAULT + " u p"]);
    expect(c.snapshot().status).toBe("connecting");
    n.fake.release("vpn_connect " + DEFAULT + " u p");
  });

  it.each([
    ["the main button, then tray Connect", () => void c.toggle(screen()), () => n.fake.emit("tray-connect", null)],
    ["two tray Connects", () => n.fake.emit("tray-connect", null), () => n.fake.emit("tray-connect", null)],
  ])("%s while the first reads the credentials: one connect, still connecting", async (_, first, second) => {
    const release = n.fake.holdStep("credentials");
    first();
    await drain();
    second(); // the engine still says "disconnected": it has not heard of the first yet
    await drain();
    expect(c.snapshot().status).toBe("connecting");
    release();
    await drain();
    expect(connects()).toEqual(["vpn_connect " + DEFAULT + " u p"]);
    expect(c.snapshot()).toMatchObject({ status: "connecting", lastError: null });
  });

  it("two tray Connects on another screen open it once; the next arrival opens it again", async () => {
    const detach = c.attachScreen(screen());
    detach();
    const opened: number[] = [];
    c.setOpenScreen((w) => opened.push(w));
    n.fake.emit("tray-connect", null);
    n.fake.emit("tray-connect", null);
    expect(opened).toHaveLength(1);
    // The arrival runs the entry's wish.
    const s = screen();
    const detach2 = c.attachScreen(s);
    await c.arrived(opened[0], s);
    detach2();
    n.fake.emit("tray-reconnect", null);
    expect(opened).toHaveLength(2);
  });

  it("after the sign-in has gone, the tray's Disconnect still takes the tunnel down", async () => {
    n.fake.emit("vpn-status", "connected");
    c.stop();
    await settle();
    n.fake.log.length = 0;
    n.fake.emit("tray-disconnect", null);
    await drain();
    expect(n.fake.log).toEqual(["suppressLossNotices", "vpn_disconnect", "notifyOnce Quelmar VPN: VPN disconnected."]);
    c.start();
    await drain();
    expect(n.fake.listening()).toEqual(ALL);
  });
});

describe("every order of the user's requests, with one step held", () => {
  type Step =
    | "vpn_disconnect"
    | "pause"
    | "read_secret"
    | "vpn_kill_switch_enabled"
    | "vpn_prefetch_config"
    | "vpn_status"
    | "vpn_connect"
    // The engine's own connect (a rebuild after a network change), the page's own not.
    | "rebuild"
    // The way from another screen to the connection screen.
    | "arrival";
  const SERVER_URL = "https://x/se.ovpn";

  /**
   * The engine as the page meets it: a connect stays inside it until its
   * session has started (here: until released, when held) and refuses a
   * second one meanwhile; a stop ends such a connect shortly after its own
   * answer, and that connect then answers without a tunnel. The engine also
   * connects by itself (a rebuild), which a stop ends the same way, with the
   * "disconnected" of a connect that gave up.
   */
  function heldEngine() {
    const { fake, deps } = nativeSide();
    const taken: string[] = []; // the tunnel commands as the engine took them
    let status = "disconnected";
    let holding: Step | null = null;
    let reached: Step | null = null;
    let open: (() => void) | null = null;
    let inEngine: { end: () => void; stopped: boolean } | null = null;
    const setStatus = (s: string) => {
      status = s;
      fake.emit("vpn-status", s);
    };
    const gate = (step: Step) => {
      if (holding !== step) return Promise.resolve();
      holding = null;
      reached = step;
      return new Promise<void>((r) => (open = r));
    };
    const vpn: ConnectionDeps["vpn"] = {
      async connect() {
        if (inEngine !== null) {
          taken.push("refused");
          throw "VPN connect already in progress.";
        }
        taken.push("vpn_connect");
        setStatus("disconnected");
        setStatus("connecting");
        const mine = { end: () => {}, stopped: false };
        const ended = new Promise<void>((r) => (mine.end = r));
        inEngine = mine;
        if (holding === "vpn_connect") {
          holding = null;
          reached = "vpn_connect";
          open = mine.end;
          await ended;
        }
        inEngine = null;
        if (!mine.stopped) setStatus("connected");
        return null;
      },
      async disconnect() {
        taken.push("vpn_disconnect");
        const running = inEngine;
        if (running) running.stopped = true;
        await gate("vpn_disconnect");
        setStatus("disconnected");
        if (running) setTimeout(running.end, 60);
        return null;
      },
      async status() {
        await gate("vpn_status");
        return status;
      },
      async killSwitchEnabled() {
        await gate("vpn_kill_switch_enabled");
        return fake.killSwitch;
      },
      async prefetchConfig(url) {
        await gate("vpn_prefetch_config");
        return `/tmp/quelmar-vpn-desktop/config-${++fake.sid}.ovpn#${url}`;
      },
    };
    const held: ConnectionDeps = {
      ...deps,
      vpn,
      getVpnCredentials: async () => {
        await gate("read_secret");
        return fake.credentials;
      },
      // Any other wait (a refusal waited out) takes its time.
      wait: (ms) => (ms === RECONNECT_PAUSE_MS ? gate("pause") : new Promise((r) => setTimeout(r, ms))),
    };
    async function rebuild() {
      const mine = { end: () => {}, stopped: false };
      const ended = new Promise<void>((r) => (mine.end = r));
      inEngine = mine;
      setStatus("connecting");
      if (holding === "rebuild") {
        holding = null;
        reached = "rebuild";
        open = mine.end;
      } else mine.end();
      await ended;
      inEngine = null;
      setStatus(mine.stopped ? "disconnected" : "connected");
    }
    return {
      fake,
      deps: held,
      taken,
      rebuild,
      engineStatus: () => status,
      setEngine: setStatus,
      gate,
      hold(step: Step) {
        holding = step;
        reached = null;
      },
      reached: () => reached,
      release() {
        open?.();
        open = null;
      },
    };
  }

  let e: ReturnType<typeof heldEngine>;
  let ctrl: ReturnType<typeof createConnectionController>;
  let detach: () => void = () => {};
  const rest = () => new Promise((r) => setTimeout(r, 20));
  const shownNow = screen();

  // The user's requests, each as the page receives it.
  const requests = {
    Connect: () => void ctrl.toggle(shownNow),
    Disconnect: () => void ctrl.toggle(shownNow),
    "tray Connect": () => e.fake.emit("tray-connect", null),
    "tray Reconnect": () => e.fake.emit("tray-reconnect", null),
    "tray Disconnect": () => e.fake.emit("tray-disconnect", null),
    // On another screen: the tray's wish travels to the connection screen.
    "tray Connect on another screen": () => {
      detach();
      e.fake.emit("tray-connect", null);
    },
    "tray Reconnect on another screen": () => e.fake.emit("tray-reconnect", null),
    "the engine's own rebuild": () => void e.rebuild(),
    // A pick on the server screen, its hand-over and connect-now.
    pick: () => void pickAndArrive(ctrl, shownNow, { name: "Sweden", configUrl: SERVER_URL, countryCode: "se", serverId: "5" }),
    "an engine event \"connected\"": () => e.setEngine("connected"),
    "the subscription's end": () => void e.deps.tunnel!.disconnect(false),
  } as const;
  type Request = keyof typeof requests;

  interface Row {
    from: "connected" | "disconnected" | "connected, kill switch on";
    first: Request;
    held: Step;
    then: Request[];
    /** The last tunnel command the engine took, what the screen shows, the user's mark, the text shown. */
    want: { last: string | undefined; engine: string; shown: string; mark: string | undefined; error: string | null };
    /** The names the connected-to notices gave, and the server stored, where the row is about them. */
    told?: string[];
    stored?: string;
    /** The engine refused a connect of the page's while its own ran. */
    refused?: true;
  }
  const disconnected = (mark: string | undefined) => ({ last: "vpn_disconnect", engine: "disconnected", shown: "disconnected", mark, error: null });
  const connected = { last: "vpn_connect", engine: "connected", shown: "connected", mark: "0", error: null };

  it.each<[string, Row]>([
    // A Disconnect inside a connect wish's own stop, or its pause.
    ["tray Reconnect, tray Disconnect in its stop", { from: "connected", first: "tray Reconnect", held: "vpn_disconnect", then: ["tray Disconnect"], want: disconnected("1") }],
    ["tray Reconnect, Disconnect in its stop", { from: "connected", first: "tray Reconnect", held: "vpn_disconnect", then: ["Disconnect"], want: disconnected("1") }],
    ["a pick, tray Disconnect in its stop", { from: "connected", first: "pick", held: "vpn_disconnect", then: ["tray Disconnect"], want: disconnected("1") }],
    ["tray Reconnect, tray Disconnect in its pause", { from: "connected", first: "tray Reconnect", held: "pause", then: ["tray Disconnect"], want: disconnected("1") }],
    // A Disconnect before the wish's connect has read what it needs.
    ["a pick, tray Disconnect in its prefetch", { from: "connected, kill switch on", first: "pick", held: "vpn_prefetch_config", then: ["tray Disconnect"], want: disconnected("1") }],
    ["a pick, tray Disconnect in its kill-switch query", { from: "connected", first: "pick", held: "vpn_kill_switch_enabled", then: ["tray Disconnect"], want: disconnected("1") }],
    ["Connect, tray Disconnect in its status read", { from: "disconnected", first: "Connect", held: "vpn_status", then: ["tray Disconnect"], want: disconnected("1") }],
    ["Connect, tray Disconnect in its credentials read", { from: "disconnected", first: "Connect", held: "read_secret", then: ["tray Disconnect"], want: disconnected("1") }],
    // A new connect while the page's earlier one is still inside the engine.
    ["Connect, tray Reconnect while the engine holds it", { from: "disconnected", first: "Connect", held: "vpn_connect", then: ["tray Reconnect"], want: connected }],
    ["Connect, a pick while the engine holds it", { from: "disconnected", first: "Connect", held: "vpn_connect", then: ["pick"], want: connected }],
    ["Connect, tray Disconnect and Connect while the engine holds it", { from: "disconnected", first: "Connect", held: "vpn_connect", then: ["tray Disconnect", "Connect"], want: connected }],
    // The user's mark follows the user alone; every disconnect counts as a wish.
    ["tray Disconnect, the engine's \"connected\" inside its stop", { from: "connected", first: "tray Disconnect", held: "vpn_disconnect", then: ["an engine event \"connected\""], want: disconnected("1") }],
    ["Connect, the subscription's end in its credentials read", { from: "disconnected", first: "Connect", held: "read_secret", then: ["the subscription's end"], want: disconnected("0") }],
    // A connect the page did not send: the engine's refusal meanwhile is waited out, and the wish connects.
    ["the engine's own rebuild, tray Reconnect inside it", { from: "connected", first: "the engine's own rebuild", held: "rebuild", then: ["tray Reconnect"], want: connected, told: ["Germany"], refused: true }],
    ["the engine's own rebuild, a pick inside it", { from: "connected", first: "the engine's own rebuild", held: "rebuild", then: ["pick"], want: connected, told: [], stored: "Sweden", refused: true }],
    // A pick while a connect is on its way: the notice names the pick's server, or none.
    ["Connect, a pick in its credentials read", { from: "disconnected", first: "Connect", held: "read_secret", then: ["pick"], want: connected, told: [], stored: "Sweden" }],
    ["Connect, a pick while the engine holds it, the notice", { from: "disconnected", first: "Connect", held: "vpn_connect", then: ["pick"], want: connected, told: [], stored: "Sweden" }],
    // What is stored and shown is the server of the newest wish.
    ["a pick, tray Reconnect in its prefetch", { from: "connected, kill switch on", first: "pick", held: "vpn_prefetch_config", then: ["tray Reconnect"], want: connected, told: ["Germany"], stored: "Germany" }],
    // A tray entry after a newer wish: it keeps the number it had at the tray event.
    ["tray Connect on another screen, tray Disconnect before it arrives", { from: "disconnected", first: "tray Connect on another screen", held: "arrival", then: ["tray Disconnect"], want: disconnected("1"), told: [] }],
    ["tray Connect on another screen, tray Reconnect before it arrives", { from: "connected", first: "tray Connect on another screen", held: "arrival", then: ["tray Reconnect on another screen"], want: connected, told: ["Germany"] }],
  ])("%s", async (_, row) => {
    e = heldEngine();
    e.deps.tunnel = createTunnel({
      ...e.deps,
      flagStore: e.deps.flagStore,
      suppressLossNotices: e.deps.notices.suppressLossNotices,
    });
    ctrl = createConnectionController(e.deps);
    ctrl.start();
    await rest();
    detach = ctrl.attachScreen(shownNow);
    // The entry a tray action on another screen opens, and its arrival.
    ctrl.setOpenScreen((wish) => {
      void e.gate("arrival").then(() => {
        detach = ctrl.attachScreen(shownNow);
        return ctrl.arrived(wish, shownNow);
      });
    });
    e.fake.selected = { name: "Germany", configUrl: "https://x/de.ovpn", countryCode: "de", serverId: "1" };
    if (row.from !== "disconnected") e.setEngine("connected");
    if (row.from === "connected, kill switch on") e.fake.killSwitch = true;
    if (row.held === "vpn_kill_switch_enabled") e.fake.selected = { ...e.fake.selected, configUrl: "/tmp/quelmar-vpn-desktop/config-1.ovpn", profileUrl: "https://x/de.ovpn" };
    await rest();
    e.taken.length = 0;
    e.fake.log.length = 0;

    e.hold(row.held);
    requests[row.first]();
    await vi.waitFor(() => expect(e.reached()).toBe(row.held), { timeout: 2000 });
    for (const r of row.then) {
      requests[r]();
      await rest();
    }
    e.release();
    for (let i = 0; i < 10; i++) await rest();

    expect({
      last: e.taken.filter((t) => t !== "refused").at(-1),
      engine: e.engineStatus(),
      shown: ctrl.snapshot().status,
      mark: e.fake.flags.get("vpn_manual_disabled"),
      error: ctrl.snapshot().lastError,
    }).toEqual(row.want);
    expect(e.taken.includes("refused")).toBe(row.refused ?? false);
    if (row.told) expect(e.fake.log.filter((l) => l.startsWith("notifyConnectedTo ")).map((l) => l.slice(18))).toEqual(row.told);
    if (row.stored) expect(e.fake.selected?.name).toBe(row.stored);
  });
});
