import { act, cleanup, render } from "@testing-library/react";
import { MemoryRouter, useNavigate } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../shared/testing/fakeBridge";
import type { HomeData } from "../../shared/api";

// The program: the fake bridge's store, secrets and notifications, plus the two tunnel commands.
const engine = vi.hoisted(() => ({ status: "disconnected", calls: [] as string[], disconnectFails: false }));
vi.mock("../../shared/bridge", async () => {
  const m = (await import("../../shared/testing/fakeBridge")).fakeBridgeModule;
  return Object.defineProperties(
    {
      vpn: {
        status: async () => {
          engine.calls.push("vpn_status");
          return engine.status;
        },
        disconnect: async () => {
          engine.calls.push("vpn_disconnect");
          if (engine.disconnectFails) throw "the engine is busy";
          return null;
        },
      },
    },
    Object.getOwnPropertyDescriptors(m),
  );
});

// The account service: each home request waits `delayMs` and then gives `reply`.
const service = vi.hoisted(() => ({ reply: null as unknown, delayMs: 0, requests: [] as number[] }));
vi.mock("../../shared/api", () => ({
  fetchHomeData: () => {
    service.requests.push(Date.now());
    const reply = service.reply;
    if (service.delayMs === 0) return Promise.resolve(reply);
    return new Promise((resolve) => setTimeout(() => resolve(reply), service.delayMs));
  },
}));

const START = 1_800_000_000_000;
const HOUR = 3_600_000;
const home = (subscription: Record<string, unknown>, extra: Record<string, unknown> = {}): HomeData => ({
  response_code: 200,
  user: { email: "user@example.com" },
  subscription,
  ...extra,
});

let mod: typeof import("./SubscriptionProvider");
let ctx: import("./SubscriptionProvider").SubscriptionState;
let go: (path: string) => void;
let debugLines: string[];
const onDebug = (e: Event) => debugLines.push((e as CustomEvent<string>).detail);

function Reader() {
  ctx = mod.useSubscription();
  const navigate = useNavigate();
  go = (p) => navigate(p);
  return null;
}

async function mount(path = "/profile") {
  render(
    <MemoryRouter initialEntries={[path]}>
      <mod.SubscriptionProvider>
        <Reader />
      </mod.SubscriptionProvider>
    </MemoryRouter>,
  );
  await act(async () => {
    await vi.advanceTimersByTimeAsync(0);
  });
}
const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
const refreshNow = () =>
  act(async () => {
    const done = ctx.refreshSubscription();
    await vi.advanceTimersByTimeAsync(0);
    await done;
  });
const sent = () => fake.calls.filter((c) => c.startsWith("notification.notify"));

beforeEach(async () => {
  fake.reset();
  localStorage.clear();
  engine.status = "disconnected";
  engine.calls = [];
  engine.disconnectFails = false;
  service.reply = home({ days_remaining: 30, expired: false, expires_at: "2027-01-01" });
  service.delayMs = 0;
  service.requests = [];
  debugLines = [];
  window.addEventListener("quelmar-debug-log", onDebug);
  vi.spyOn(console, "log").mockImplementation(() => {});
  vi.resetModules();
  mod = await import("./SubscriptionProvider");
  vi.useFakeTimers({ now: START });
});
afterEach(() => {
  cleanup();
  window.removeEventListener("quelmar-debug-log", onDebug);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const signedIn = () => fake.secrets.set("bearer_token", "tok-1");

describe("useSubscription", () => {
  it("fails outside its provider with its own text", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    function Lone() {
      mod.useSubscription();
      return null;
    }
    expect(() => render(<Lone />)).toThrow("useSubscription must be used within SubscriptionProvider");
  });

  it("starts with no user, no subscription, not loading and no error", async () => {
    await mount();
    expect({ user: ctx.user, subscription: ctx.subscription, isLoading: ctx.isLoading, error: ctx.error }).toEqual({
      user: null,
      subscription: null,
      isLoading: false,
      error: null,
    });
  });
});

describe("start", () => {
  const cache = (ageMs: number, v: unknown = 1) =>
    JSON.stringify({ v, ts: START - ageMs, data: home({ days_remaining: 4, expires_at: "cached" }) });

  it.each([
    ["23 h old", cache(23 * HOUR), true],
    ["25 h old", cache(25 * HOUR), false],
    ["of version 2", cache(HOUR, 2), false],
  ])("a cache %s is shown before the first answer: %s", async (_what, text, shown) => {
    signedIn();
    localStorage.setItem("quelmar_vpn_home_cache_v1", text);
    service.delayMs = 5_000;
    await mount();
    expect(ctx.subscription?.expires_at).toBe(shown ? "cached" : undefined);
    expect(ctx.isLoading).toBe(true);
    // an entry that does not count is left in place until a refresh replaces it
    expect(localStorage.getItem("quelmar_vpn_home_cache_v1")).toBe(text);
    await advance(5_000);
    expect(ctx.subscription?.expires_at).toBe("2027-01-01");
    expect(JSON.parse(localStorage.getItem("quelmar_vpn_home_cache_v1")!)).toMatchObject({ v: 1, ts: START + 5_000 });
  });

  it("without a token: no cache, no poll, no refresh on focus or on entering the connection screen", async () => {
    localStorage.setItem("quelmar_vpn_home_cache_v1", cache(HOUR));
    await mount("/dashboard");
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    act(() => go("/dashboard"));
    await advance(2 * 600_000);
    expect(ctx.subscription).toBe(null);
    expect(service.requests).toEqual([]);
    expect(debugLines).toContain("[subscription] no bearer token");
  });

  it("follows the page's sign-in state: a token stored unannounced leaves focus refreshes off", async () => {
    await mount();
    signedIn();
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await advance(0);
    expect(service.requests).toEqual([]);
  });

  it("an announced sign-in turns focus refreshes on, an announced sign-out off again", async () => {
    await mount();
    signedIn();
    await act(async () => {
      window.dispatchEvent(new Event("quelmar:auth-changed"));
      await vi.advanceTimersByTimeAsync(0);
    });
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await advance(0);
    expect(service.requests).toHaveLength(1);
    fake.secrets.clear();
    await act(async () => {
      window.dispatchEvent(new Event("quelmar:auth-changed"));
      await vi.advanceTimersByTimeAsync(0);
    });
    await advance(4_000);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    await advance(0);
    expect(service.requests).toHaveLength(1);
  });
});

describe("a sign-out while a home reply is on its way", () => {
  it.each([
    ["while the login is being removed", false],
    ["once it is gone", true],
  ])("a reply that lands %s leaves no home cache behind once the login is gone", async (_, afterwards) => {
    signedIn();
    service.delayMs = 5_000;
    await mount();
    expect(service.requests).toHaveLength(1);
    const storage = await import("../../shared/storage");
    let gone = false;
    await act(async () => {
      // Four deletes of 2 s each: the reply comes during the third.
      fake.secretDelayMs = afterwards ? 0 : 2_000;
      const signingOut = storage.clearAuth().then(() => (gone = true));
      if (afterwards) await signingOut;
      await vi.advanceTimersByTimeAsync(5_000);
      expect(gone).toBe(afterwards);
      // Until the login is gone the sign-out may yet be refused: the account's cache is its own.
      if (afterwards) expect(localStorage.getItem("quelmar_vpn_home_cache_v1")).toBe(null);
      await vi.advanceTimersByTimeAsync(10_000);
      await signingOut;
    });
    expect(localStorage.getItem("quelmar_vpn_home_cache_v1")).toBe(null);
  });
});

describe("a sign-in change", () => {
  const signOut = () =>
    act(async () => {
      const storage = await import("../../shared/storage");
      await storage.clearAuth();
      await vi.advanceTimersByTimeAsync(0);
    });
  const signInAs = (token: string) =>
    act(async () => {
      const storage = await import("../../shared/storage");
      await storage.saveAuth(token, "laptop", { username: "u", password: "p" });
      await vi.advanceTimersByTimeAsync(0);
    });

  it("drops the account: the next one whose first refresh fails is not judged by the last one's", async () => {
    signedIn();
    service.reply = home({ days_remaining: 0, expired: true, expires_at: "2026-03-05" }, { user: { account: "A" } });
    await mount();
    expect(ctx.subscription?.expired).toBe(true);
    await signOut();
    expect([ctx.user, ctx.subscription]).toEqual([null, null]);
    service.reply = null;
    await signInAs("tok-C");
    await refreshNow();
    expect({ user: ctx.user, subscription: ctx.subscription, error: ctx.error }).toEqual({
      user: null,
      subscription: null,
      error: "Failed to fetch subscription data",
    });
  });

  it("a reply for the earlier sign-in lands nowhere, and its poll ends with it", async () => {
    signedIn();
    service.reply = home({ days_remaining: 30 });
    await mount();
    expect(service.requests).toHaveLength(1);
    await advance(600_000 - 1_000);
    // The poll's next pass is asked for A, and answers after C has signed in.
    service.delayMs = 5_000;
    service.reply = home({ days_remaining: 0, expired: true }, { user: { account: "A" } });
    await advance(1_000);
    expect(service.requests).toHaveLength(2);
    await signOut();
    await signInAs("tok-C");
    service.delayMs = 0;
    service.reply = home({ days_remaining: 12 }, { user: { account: "C" } });
    await act(async () => {
      ctx.startPolling();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(ctx.subscription).toEqual({ days_remaining: 12 });
    await advance(5_000);
    expect(ctx.user).toEqual({ account: "C" });
    expect(ctx.subscription).toEqual({ days_remaining: 12 });
    expect(JSON.parse(localStorage.getItem("quelmar_vpn_home_cache_v1")!).data.user).toEqual({ account: "C" });
    // One poll, C's: its next pass ten minutes after its own refresh.
    const before = service.requests.length;
    await advance(600_000);
    expect(service.requests.length - before).toBe(1);
  });
});

describe("poll", () => {
  it("waits 600,000 ms after each refresh has ended", async () => {
    signedIn();
    service.delayMs = 7_000;
    await mount();
    expect(service.requests).toEqual([START]);
    await advance(7_000 + 600_000 - 1);
    expect(service.requests).toHaveLength(1);
    await advance(1);
    expect(service.requests).toEqual([START, START + 607_000]);
    await advance(607_000);
    expect(service.requests).toEqual([START, START + 607_000, START + 1_214_000]);
  });

  it("a sign-in's refresh and poll fetch twice in a row, then every 10 minutes", async () => {
    await mount();
    signedIn();
    await act(async () => {
      const first = ctx.refreshSubscription();
      await vi.advanceTimersByTimeAsync(0);
      await first;
      ctx.startPolling();
      ctx.startPolling();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(service.requests).toEqual([START, START]);
    await advance(600_000);
    expect(service.requests).toEqual([START, START, START + 600_000]);
  });

  it("is single-flight: calls while a refresh runs are dropped, and complete with it", async () => {
    signedIn();
    service.delayMs = 2_000;
    await mount("/profile");
    let second = false;
    act(() => {
      void ctx.refreshSubscription().then(() => (second = true));
      go("/dashboard");
      window.dispatchEvent(new Event("focus"));
    });
    await advance(1_999);
    expect(second).toBe(false);
    await advance(1);
    expect(second).toBe(true);
    expect(service.requests).toEqual([START]);
    // the pause starts when that one refresh ended, not when the calls were dropped
    await advance(600_000);
    expect(service.requests).toEqual([START, START + 602_000]);
  });

  it("entering the connection screen refreshes, on every navigation there", async () => {
    signedIn();
    await mount("/profile");
    act(() => go("/dashboard"));
    await advance(0);
    act(() => go("/dashboard"));
    await advance(0);
    expect(service.requests).toEqual([START, START, START]);
    expect(debugLines.filter((l) => l === "[subscription] dashboard entered")).toHaveLength(2);
  });

  it("a refresh without data sets the error and the poll goes on", async () => {
    signedIn();
    service.reply = null;
    await mount();
    expect(ctx.error).toBe("Failed to fetch subscription data");
    service.reply = home({ days_remaining: 9 });
    await advance(600_000);
    expect(ctx.error).toBe(null);
    expect(ctx.subscription).toEqual({ days_remaining: 9 });
  });

  it("stops when the provider goes away", async () => {
    signedIn();
    await mount();
    cleanup();
    await advance(3 * 600_000);
    expect(service.requests).toHaveLength(1);
    expect(debugLines).toContain("[subscription] polling stopped");
  });
});

describe("foreground refresh", () => {
  const focus = () => window.dispatchEvent(new Event("focus"));
  const visible = () => document.dispatchEvent(new Event("visibilitychange"));
  it.each([
    // first, second, gap between them, refreshes caused
    [focus, focus, 1_000, 1],
    [focus, visible, 2_999, 1],
    [visible, focus, 3_000, 2],
    [visible, visible, 10_000, 2],
  ])("%o then %o %d ms later: %d refreshes", async (first, second, gap, count) => {
    signedIn();
    await mount();
    await advance(60_000);
    service.requests = [];
    act(first);
    await advance(gap);
    act(second);
    await advance(0);
    expect(service.requests).toHaveLength(count);
  });

  it("a document that becomes hidden does not refresh", async () => {
    signedIn();
    await mount();
    await advance(60_000);
    service.requests = [];
    vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    act(() => {
      document.dispatchEvent(new Event("visibilitychange"));
    });
    await advance(0);
    expect(service.requests).toEqual([]);
  });
});

describe("reminders", () => {
  // Each step is one refresh answered with that subscription.
  it.each([
    [
      "once per stage while expires_at stays",
      [7, 6, 5, 4, 3, 2, 1, 0].map((d) => ({ days_remaining: d, expires_at: "2026-03-05" })),
      [
        "Your subscription expires in 7 days.",
        "Your subscription expires in 3 days.",
        "Your subscription expires tomorrow.",
        "Your subscription has expired. Renew to keep using Quelmar VPN.",
      ],
    ],
    [
      "again on each day without expires_at",
      [7, 6, 5, 4, 3].map((d) => ({ days_remaining: d })),
      ["7 days", "7 days", "7 days", "7 days", "3 days"],
    ],
    [
      "anew in the next period",
      [
        { days_remaining: 3, expires_at: "2026-03-05" },
        { days_remaining: 3, expires_at: "2026-04-05" },
      ],
      ["3 days", "3 days"],
    ],
    ["none for a missing day count", [{ days_remaining: null, expired: false }], []],
    ["none beyond seven days", [{ days_remaining: 8 }], []],
  ])("%s", async (_what, steps, bodies) => {
    signedIn();
    await mount();
    for (const sub of steps) {
      service.reply = home(sub);
      await refreshNow();
    }
    const got = sent();
    expect(got).toHaveLength(bodies.length);
    got.forEach((line, i) => expect(line).toContain(bodies[i]));
    for (const line of got) expect(line).toMatch(/^notification\.notify Quelmar VPN :: Your subscription (expires|has expired)/);
  });

  it("is marked only after a successful send, so a failed one comes again", async () => {
    signedIn();
    service.reply = home({ days_remaining: 1, expires_at: "2026-03-05" });
    fake.notifyFails = true;
    vi.spyOn(console, "error").mockImplementation(() => {});
    await mount();
    expect(localStorage.getItem("quelmar.subscription.reminder:2026-03-05:1d")).toBe(null);
    expect(debugLines).toContain(
      "[subscriptionNotifications] sendNotification failed: the notification service is not running",
    );
    fake.notifyFails = false;
    await refreshNow();
    expect(localStorage.getItem("quelmar.subscription.reminder:2026-03-05:1d")).toBe("1");
    await refreshNow();
    // tried at the first refresh (failed), sent at the second, not again at the third
    expect(sent()).toEqual([
      "notification.notify Quelmar VPN :: Your subscription expires tomorrow.",
      "notification.notify Quelmar VPN :: Your subscription expires tomorrow.",
    ]);
  });

  it.each([
    ["the switch is off", () => localStorage.setItem("quelmar.notifications.enabled", "false")],
    ["permission is refused", () => (fake.permissionGranted = false)],
  ])("is neither sent nor marked when %s", async (_what, arrange) => {
    signedIn();
    arrange();
    service.reply = home({ days_remaining: 3, expires_at: "x" });
    await mount();
    expect(sent()).toEqual([]);
    expect(localStorage.getItem("quelmar.subscription.reminder:x:3d")).toBe(null);
  });
});

describe("expiry disconnect", () => {
  it.each([
    ["connected", true],
    ["connecting", true],
    ["waiting_network", false],
    ["disconnected", false],
  ])("with the engine %s, disconnects: %s", async (status, disconnects) => {
    signedIn();
    engine.status = status;
    service.reply = home({ days_remaining: 0, expires_at: "2026-03-05" });
    await mount();
    expect(engine.calls).toEqual(disconnects ? ["vpn_status", "vpn_disconnect"] : ["vpn_status"]);
  });

  it("a connect of the page on its way, which the engine has not heard of yet: the expiry supersedes it and the disconnect goes out", async () => {
    signedIn();
    engine.status = "disconnected";
    const { pageTunnel } = await import("../connection/pageTunnel");
    const connect = pageTunnel.askConnect({ byUser: false });
    service.reply = home({ days_remaining: 0, expires_at: "2026-03-05" });
    await mount();
    expect(engine.calls).toEqual(["vpn_status", "vpn_disconnect"]);
    expect(pageTunnel.isNewest(connect)).toBe(false);
  });

  it("a missing day count disconnects but sends no reminder", async () => {
    signedIn();
    engine.status = "connected";
    service.reply = home({ expired: false });
    await mount();
    expect(engine.calls).toEqual(["vpn_status", "vpn_disconnect"]);
    expect(sent()).toEqual([]);
  });

  it("a live subscription asks the engine nothing; outside the shell nothing either", async () => {
    signedIn();
    engine.status = "connected";
    await mount();
    expect(engine.calls).toEqual([]);
    cleanup();
    fake.inShell = false;
    service.reply = home({ days_remaining: 0 });
    await mount();
    expect(engine.calls).toEqual([]);
  });

  it("a failed disconnect is tried again at the next refresh", async () => {
    signedIn();
    engine.status = "connected";
    engine.disconnectFails = true;
    vi.spyOn(console, "error").mockImplementation(() => {});
    service.reply = home({ days_remaining: -1 });
    await mount();
    expect(debugLines).toContain("[subscription] expiry disconnect failed: the engine is busy");
    await advance(600_000);
    expect(engine.calls).toEqual(["vpn_status", "vpn_disconnect", "vpn_status", "vpn_disconnect"]);
  });
});

describe("sign-in secrets", () => {
  it("never reach the cache, the debug events or the console", async () => {
    signedIn();
    const log = vi.spyOn(console, "log").mockImplementation(() => {});
    service.reply = home(
      { days_remaining: 2, expires_at: "2026-03-05", vpn_auth: { username: "u-secret", password: "p-secret" } },
      { token: "t-secret", user: { email: "user@example.com", account_number: "a-secret", profile: { password: "p2-secret" } } },
    );
    await mount();
    const written = [
      localStorage.getItem("quelmar_vpn_home_cache_v1")!,
      ...debugLines,
      ...log.mock.calls.flat().map(String),
    ].join("\n");
    expect(written).toContain("user@example.com");
    expect(written).not.toMatch(/secret|"token"|account_number|vpn_auth|"password"/);
  });
});
