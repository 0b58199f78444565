// The connection screen in Debian's chromium with the bridge double and the
// account service double: the view per status, the main button, the tray on
// this screen and on others, the listeners, auto-connect and connect-now.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { homeReply } from "../doubles/rest";
import { addedEntries, screenshot } from "./support/browser";
import {
  berlin,
  commands,
  dashboardReady,
  emit,
  flag,
  listenerCounts,
  notifications,
  setDouble,
  signedIn,
  useConnectHarness,
  waitForStatus,
} from "./connectHarness";

const harness = useConnectHarness();
const ALL_EVENTS = { "vpn-status": 1, "vpn-log": 1, "tray-connect": 1, "tray-reconnect": 1, "tray-disconnect": 1 };

const view = (page: Page) =>
  page.evaluate(() => {
    const b = document.querySelector<HTMLButtonElement>(".dashboard__main")!;
    return {
      badge: document.querySelector(".dashboard__badge-text")!.textContent,
      button: b.textContent,
      disabled: b.disabled,
      spinner: b.querySelector(".dashboard__spinner") !== null,
      orb: document.querySelector(".status-orb")!.getAttribute("data-look"),
    };
  });

const connects = async (page: Page) => (await commands(page, "vpn_connect")).map((c) => c.args.configPath);

describe("the view per status", () => {
  it("badge, button and orb follow each status; a picture of each", async () => {
    const page = await harness().open("/dashboard", signedIn({ connectAfterMs: null }));
    await dashboardReady(page);
    const seen: Record<string, unknown> = {};
    for (const s of ["disconnected", "connecting", "waiting_network", "connected"]) {
      await emit(page, "vpn-status", s);
      await waitForStatus(page, s);
      await page.waitForTimeout(350); // the map's transition settles
      seen[s] = await view(page);
      await screenshot(page, `connect-status-${s}`);
    }
    expect(seen).toEqual({
      disconnected: { badge: "Unsecured connection", button: "Connect", disabled: false, spinner: false, orb: "disconnected" },
      connecting: { badge: "Connecting...", button: "Connecting", disabled: true, spinner: true, orb: "busy" },
      waiting_network: { badge: "Waiting for network...", button: "Waiting for network", disabled: false, spinner: true, orb: "busy" },
      connected: { badge: "Secured connection", button: "Disconnect", disabled: false, spinner: false, orb: "connected" },
    });
    const chip = await page.locator(".dashboard__days").evaluate((e) => [e.textContent, getComputedStyle(e).color]);
    expect(chip).toEqual(["30 days", "rgb(0, 178, 82)"]);
  });

  it("\"error: x\" then \"disconnected\": disconnected and the button connects again", async () => {
    const page = await harness().open("/dashboard", signedIn({ connectAfterMs: null }));
    await dashboardReady(page);
    await emit(page, "vpn-status", "connecting");
    await waitForStatus(page, "connecting");
    await emit(page, "vpn-status", "error: TLS handshake failed");
    await emit(page, "vpn-status", "disconnected");
    await waitForStatus(page, "disconnected");
    expect((await view(page)).disabled).toBe(false);
    await page.click(".dashboard__main");
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().some((c: any) => c.cmd === "vpn_connect"));
    expect(await connects(page)).toEqual([berlin.config_url]);
  });

  it("the map takes no pointer: a country under the screen's empty band keeps its look when hovered", async () => {
    const page = await harness().open("/dashboard", signedIn({ connectAfterMs: null }));
    await dashboardReady(page);
    await page.waitForSelector(".world-map__country[data-role='selected']");
    await page.waitForTimeout(1_000); // the map's first flight has come to rest
    const spot = await page.evaluate(() => {
      // A point of a country where nothing of the screen's content lies above the map.
      for (const p of document.querySelectorAll<SVGPathElement>(".world-map__country")) {
        const r = p.getBoundingClientRect();
        for (const [fx, fy] of [[0.5, 0.5], [0.3, 0.5], [0.7, 0.5], [0.5, 0.3], [0.5, 0.7]]) {
          const x = r.left + r.width * fx;
          const y = r.top + r.height * fy;
          if (x < 5 || y < 5 || x > 307 || y > 635) continue;
          const above = document.elementsFromPoint(x, y);
          const content = above.find((e) => e.closest(".dashboard__content > *:not(.dashboard__orb)"));
          if (!content && p.isPointInFill(new DOMPoint(...toSvg(p, x, y)))) return { x, y, code: p.dataset.code ?? "", fill: getComputedStyle(p).fill };
        }
      }
      return null;
      function toSvg(p: SVGPathElement, x: number, y: number): [number, number] {
        const m = p.getScreenCTM()!.inverse();
        const q = new DOMPoint(x, y).matrixTransform(m);
        return [q.x, q.y];
      }
    });
    expect(spot).not.toBeNull();
    await page.mouse.move(spot!.x, spot!.y);
    await page.waitForTimeout(100);
    const after = await page.evaluate(
      ({ x, y, code }) => ({
        fill: getComputedStyle(document.querySelector(`.world-map__country[data-code='${code}']`)!).fill,
        onMap: document.elementFromPoint(x, y)?.closest(".world-map") !== null,
      }),
      spot!,
    );
    expect(after).toEqual({ fill: spot!.fill, onMap: false });
  });

  it("a negative day count is in the run-out red, and a connect shows the expired sheet", async () => {
    const h = harness();
    h.rest.setSwitch("/dashboardcontroller/home", { kind: "json", body: { ...homeReply, subscription: { days_remaining: -3, expired: false } } });
    const page = await h.open("/dashboard");
    await dashboardReady(page);
    const chip = await page.locator(".dashboard__days").evaluate((e) => [e.textContent, getComputedStyle(e).color]);
    expect(chip).toEqual(["-3 days", "rgb(239, 68, 68)"]);
    await page.click(".dashboard__main");
    await page.waitForSelector("text=Subscription expired");
    await page.waitForTimeout(400); // the sheet's slide-up
    await screenshot(page, "connect-expired-sheet");
    expect(await connects(page)).toEqual([]);
  });
});

describe("the main button", () => {
  it("shows connecting before the engine answers, connects to the chosen server, and disconnects", async () => {
    // The tunnel comes up well after the engine's answer, so that "connecting"
    // stays on screen long enough to be seen on a loaded machine.
    const page = await harness().open("/dashboard", signedIn({ delays: { vpn_connect: 900 }, connectAfterMs: 3_000 }));
    await dashboardReady(page);
    await page.click(".dashboard__main");
    // The engine has not answered yet.
    await waitForStatus(page, "connecting");
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().some((c: any) => c.cmd === "vpn_connect"));
    expect(await connects(page)).toEqual([berlin.config_url]);
    await waitForStatus(page, "connected");
    await page.click(".dashboard__main");
    await waitForStatus(page, "disconnected");
    expect(await flag(page, "vpn_manual_disabled")).toBe("1");
    expect((await commands(page, "vpn_disconnect")).length).toBe(1);
    // the notice is sent on its own, after the status it tells of
    await expect
      .poll(() => notifications(page), { timeout: 10_000 })
      .toEqual([{ title: "Quelmar VPN", body: `Connected to ${berlin.name}.` }]);
  });

  it.each([
    ["no server chosen: the default profile", { selected_server: null }, false, "https://profiles.example.net/openvpn/quelmar-switzerland.ovpn"],
    ["a prefetched path while the kill switch is on", { selected_server: { name: berlin.name, configUrl: "/tmp/quelmar-vpn-desktop/config-3.ovpn", profileUrl: berlin.config_url, countryCode: "de" } }, true, "/tmp/quelmar-vpn-desktop/config-3.ovpn"],
    ["a prefetched path after the kill switch went off: the server's URL", { selected_server: { name: berlin.name, configUrl: "/tmp/quelmar-vpn-desktop/config-3.ovpn", profileUrl: berlin.config_url, countryCode: "de" } }, false, berlin.config_url],
  ])("%s", async (_, file, killSwitch, source) => {
    const page = await harness().open("/dashboard", signedIn({ file, killSwitch, connectAfterMs: null } as never));
    await dashboardReady(page);
    await page.click(".dashboard__main");
    await waitForStatus(page, "connecting");
    expect(await connects(page)).toEqual([source]);
  });
});

describe("the tray", () => {
  it("Connect and Reconnect on the connection screen", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await emit(page, "tray-connect");
    await waitForStatus(page, "connected");
    await emit(page, "tray-reconnect");
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().filter((c: any) => c.cmd === "vpn_connect").length === 2);
    const cmds = (await commands(page, "vpn_connect", "vpn_disconnect")).map((c) => c.cmd);
    expect(cmds).toEqual(["vpn_connect", "vpn_disconnect", "vpn_connect"]);
    await waitForStatus(page, "connected");
    await page.waitForTimeout(300);
    // The second connected-to notice falls within the 5 s throttle.
    expect((await notifications(page)).map((n) => n.body)).toEqual([
      "Connecting to your selected server...",
      `Connected to ${berlin.name}.`,
      "Reconnecting to your selected server...",
    ]);
  });

  it("Disconnect and a loss on another screen are not missed", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await page.click(".dashboard__main");
    await waitForStatus(page, "connected");
    await page.evaluate(() => (location.hash = "#/profile"));
    await page.waitForSelector("[data-route='/profile'], .screen-frame");
    expect(await listenerCounts(page)).toEqual(ALL_EVENTS);
    // The engine loses the network while the profile screen is shown.
    await setDouble(page, { status: "waiting_network" });
    await emit(page, "vpn-status", "waiting_network");
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().notifications.length >= 2);
    await setDouble(page, { status: "connected" });
    await emit(page, "vpn-status", "connected");
    await emit(page, "tray-disconnect");
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().status === "disconnected");
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().notifications.some((n: any) => n.body === "VPN disconnected."));
    expect((await notifications(page)).map((n) => n.title)).toEqual([
      "Quelmar VPN",
      "Quelmar VPN is waiting for internet",
      "Quelmar VPN is connected again",
      "Quelmar VPN",
    ]);
    expect(await flag(page, "vpn_manual_disabled")).toBe("1");
    expect(await page.evaluate(() => location.hash)).toBe("#/profile");
  });

  it.each(["connect", "reconnect"])("%s on another screen brings the user to the connection screen and acts", async (action) => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await page.evaluate(() => (location.hash = "#/change-location"));
    // The connection screen must have gone, not only the address changed: a
    // tray action reaching a screen still shown is handled in place.
    await page.waitForSelector(".server-screen");
    await page.waitForSelector(".dashboard", { state: "detached" });
    await emit(page, `tray-${action}`);
    await page.waitForFunction(() => location.hash === "#/dashboard");
    await waitForStatus(page, "connected");
    expect(await connects(page)).toEqual([berlin.config_url]);
    // The request was taken off the entry: going back and forth asks nothing again.
    expect(await page.evaluate(() => (history.state as { usr?: unknown } | null)?.usr ?? null)).toBeNull();
    await page.goBack();
    await page.goForward();
    await page.waitForSelector(".dashboard");
    await page.waitForTimeout(500);
    expect((await connects(page)).length).toBe(1);
  });
});

describe("the tray as the connection screen goes", () => {
  it("Connect at the moment the screen has left the document: the user is brought back to it", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    // The tray's event comes in the same turn as the screen's removal, before anything else runs.
    await page.evaluate(() => {
      const root = document.querySelector(".dashboard")!.parentElement!;
      const seen = new MutationObserver(() => {
        if (document.querySelector(".dashboard") !== null) return;
        seen.disconnect();
        // Delivered at once, as the program's event may be, not in the double's next batch.
        (window as any).__QVPN_BRIDGE__.dispatch([["tray-connect", null]]);
      });
      seen.observe(root, { childList: true, subtree: true });
      location.hash = "#/change-location";
    });
    await page.waitForFunction(() => location.hash === "#/dashboard");
    await waitForStatus(page, "connected");
    expect(await connects(page)).toEqual([berlin.config_url]);
  });
});

describe("listeners", () => {
  it("exactly one per event while signed in, whatever the screens, and none after signing out", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    for (const r of ["/profile", "/dashboard", "/change-location", "/subscribe", "/dashboard"]) {
      await page.evaluate((x) => (location.hash = `#${x}`), r);
      await page.waitForFunction((x) => location.hash === `#${x}`, r);
      await page.waitForTimeout(150);
      expect(await listenerCounts(page)).toEqual(ALL_EVENTS);
    }
    await page.evaluate(() => {
      (window as any).__qvpnDouble.set({ secrets: {} });
      window.dispatchEvent(new Event("quelmar:auth-changed"));
    });
    await page.waitForFunction(() => location.hash === "#/welcome");
    // Only the tray's Disconnect stays: a tunnel may outlive the login.
    await page.waitForFunction(() => {
      const c = (window as any).__qvpnDouble.listenerCounts();
      return Object.keys(c).length === 1 && c["tray-disconnect"] === 1;
    });
  });
});

describe("auto-connect", () => {
  type Row = [string, boolean, { file?: Record<string, unknown>; flags: Record<string, string>; days?: number; query?: string }];
  const ready = { vpn_has_connected_once: "1", vpn_manual_disabled: "0" };
  it.each<Row>([
    ["all conditions hold", true, { flags: ready }],
    ["a new user", false, { flags: ready, query: "?newUser=true" }],
    ["auto-connect off", false, { file: { auto_connect: false }, flags: ready }],
    ["disconnected by the user", false, { flags: { ...ready, vpn_manual_disabled: "1" } }],
    ["never connected", false, { flags: { vpn_has_connected_once: "0" } }],
    ["subscription expired", false, { flags: ready, days: 0 }],
  ])("%s: connects %s", async (_, connects_, row) => {
    const h = harness();
    if (row.days !== undefined) {
      h.rest.setSwitch("/dashboardcontroller/home", { kind: "json", body: { ...homeReply, subscription: { days_remaining: row.days, expired: false } } });
    }
    const page = await h.open(`/dashboard${row.query ?? ""}`, signedIn({ file: row.file }), row.flags);
    await page.waitForSelector(".dashboard");
    await page.waitForFunction(() => (window as any).__qvpnDouble.listenerCounts()["vpn-status"] === 1);
    // The last evaluation follows the home data (the expiry is known from it): a
    // row that must not connect is judged only once that data has been shown.
    await expect.poll(() => h.rest.log.some((r) => r.path === "/dashboardcontroller/home"), { timeout: 15_000 }).toBe(true);
    const days = `${row.days ?? homeReply.subscription.days_remaining} days`;
    await page.waitForFunction((t) => document.querySelector(".dashboard__days")?.textContent === t, days);
    if (connects_) await expect.poll(async () => (await connects(page)).length, { timeout: 15_000 }).toBeGreaterThan(0);
    await page.waitForTimeout(1_200);
    expect((await connects(page)).length).toBe(connects_ ? 1 : 0);
  });
});

/** Picks "Germany – Frankfurt" on the server screen, whose group opens on arrival for the stored Berlin. */
async function pickFrankfurt(page: Page) {
  await page.evaluate(() => (location.hash = "#/change-location"));
  await page.waitForSelector(".server-group--open[data-group-id] .server-row");
  await page.locator(".server-row", { hasText: "Germany – Frankfurt" }).click();
}

describe("connect-now after a pick", () => {
  it("stops the running tunnel, connects 250 ms later, focuses the country, and is taken off the entry", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await page.click(".dashboard__main");
    await waitForStatus(page, "connected");
    // A pick on the server selection screen, which opens the stored server's group by itself.
    await pickFrankfurt(page);
    // The map holds the picked country for 1,400 ms, through the entry's replacement.
    const focused = () => page.locator(".world-map__country[data-role='focus']").count();
    await page.waitForFunction(() => document.querySelector(".world-map__country[data-role='focus']") !== null);
    const focusSeen = Date.now();
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().filter((c: any) => c.cmd === "vpn_connect").length === 2);
    await page.waitForFunction(() => document.querySelector(".world-map__country[data-role='focus']") === null, undefined, { timeout: 5_000 });
    expect(Date.now() - focusSeen).toBeLessThan(4_000);
    expect(await focused()).toBe(0);
    const seq = (await commands(page, "vpn_connect", "vpn_disconnect")).map((c) => c.cmd);
    expect(seq).toEqual(["vpn_connect", "vpn_disconnect", "vpn_connect"]);
    expect(await page.evaluate(() => history.state?.usr ?? null)).toBeNull();
    await waitForStatus(page, "connected");
    await screenshot(page, "connect-now-connected");
  });
});

describe("after a one-click registration", () => {
  it("welcomes with the account number, disconnects, keeps auto-connect off and drops the query", async () => {
    const page = await harness().open("/dashboard?newUser=true&oneClick=true", undefined, { vpn_has_connected_once: "1" });
    await page.waitForSelector("text=Congrats!");
    await page.waitForFunction(() => location.hash === "#/dashboard");
    expect(await page.locator(".dash-sheet__number-text").textContent()).toBe("1234 5678 1234 5678");
    expect(await page.locator(".dash-sheet__text").textContent()).toBe("Here's your account number. Save it!");
    expect([await flag(page, "vpn_has_connected_once"), await flag(page, "vpn_manual_disabled")]).toEqual(["0", "1"]);
    expect((await commands(page, "vpn_disconnect")).length).toBe(1);
    await page.waitForTimeout(800);
    expect(await connects(page)).toEqual([]);
    await screenshot(page, "connect-welcome-sheet");
    await page.click("text=Got It");
    expect(await page.locator(".dash-sheet").count()).toBe(0);
  });
});

describe("the user's requests in any order", () => {
  /** The double's status and the calls that reach it, once nothing is on its way any more. */
  const settled = async (page: Page) => {
    await page.waitForTimeout(2_500); // longer than the held reads and a connect's 400 ms
    return {
      engine: (await page.evaluate(() => (window as any).__qvpnDouble.state().status)) as string,
      connects: (await connects(page)).length,
      shown: await page.evaluate(() => document.querySelector(".dashboard")!.getAttribute("data-status")),
      manualDisabled: await flag(page, "vpn_manual_disabled"),
    };
  };
  const slowCredentials = (page: Page) => setDouble(page, { delays: { read_secret: 800 } });

  it("Connect with a slow credentials read, then tray Disconnect: no connect is sent and auto-connect stays off", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await slowCredentials(page);
    await page.click(".dashboard__main");
    await page.waitForTimeout(300);
    await emit(page, "tray-disconnect");
    expect(await settled(page)).toEqual({ engine: "disconnected", connects: 0, shown: "disconnected", manualDisabled: "1" });
  });

  it("tray Reconnect, then tray Disconnect inside the pause before the connect: nothing is sent after the disconnect", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await page.click(".dashboard__main");
    await waitForStatus(page, "connected");
    await slowCredentials(page);
    await page.evaluate(() => (window as any).__qvpnDouble.set({ calls: [] }));
    await emit(page, "tray-reconnect");
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().some((c: any) => c.cmd === "vpn_disconnect"));
    await emit(page, "tray-disconnect");
    expect(await settled(page)).toEqual({ engine: "disconnected", connects: 0, shown: "disconnected", manualDisabled: "1" });
  });

  it.each([
    ["Connect, then tray Connect", async (page: Page) => page.click(".dashboard__main"), 100],
    ["two tray Connects 20 ms apart", async (page: Page) => void (await emit(page, "tray-connect")), 20],
  ])("%s while the first reads its credentials: one connect, and the screen never says unsecured", async (_, first, gap) => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await slowCredentials(page);
    await first(page);
    await page.waitForTimeout(gap);
    await emit(page, "tray-connect");
    await page.waitForTimeout(300);
    expect(await page.evaluate(() => document.querySelector(".dashboard")!.getAttribute("data-status"))).toBe("connecting");
    await waitForStatus(page, "connected");
    expect(await settled(page)).toEqual({ engine: "connected", connects: 1, shown: "connected", manualDisabled: "0" });
  });

  const tunnelCalls = async (page: Page) =>
    (await page.evaluate(() => (window as any).__qvpnDouble.calls() as { cmd: string }[]))
      .map((c) => c.cmd)
      .filter((c) => c === "vpn_connect" || c === "vpn_disconnect");
  const connectedOnce = async (page: Page) => {
    await page.click(".dashboard__main");
    await waitForStatus(page, "connected");
    await page.evaluate(() => (window as any).__qvpnDouble.set({ calls: [] }));
  };

  it("tray Reconnect with a stop that takes 1.5 s, then tray Disconnect inside it: no connect follows", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await connectedOnce(page);
    await setDouble(page, { stopMs: 1_500 });
    await emit(page, "tray-reconnect");
    await page.waitForTimeout(300);
    await emit(page, "tray-disconnect");
    await page.waitForTimeout(1_500);
    expect(await settled(page)).toEqual({ engine: "disconnected", connects: 0, shown: "disconnected", manualDisabled: "1" });
    expect(await tunnelCalls(page)).toEqual(["vpn_disconnect", "vpn_disconnect"]);
  });

  it("Connect with a status read that takes 1.5 s, then tray Disconnect inside it: no connect, and the mark stays", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await setDouble(page, { delays: { vpn_status: 1_500 } });
    await page.click(".dashboard__main");
    await page.waitForTimeout(300);
    await emit(page, "tray-disconnect");
    expect(await settled(page)).toEqual({ engine: "disconnected", connects: 0, shown: "disconnected", manualDisabled: "1" });
  });

  it("a pick under the kill switch with a prefetch that takes 1.5 s, then tray Disconnect inside it: no connect, and the mark stays", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await connectedOnce(page);
    await setDouble(page, { killSwitch: true, delays: { vpn_prefetch_config: 1_500 } });
    await pickFrankfurt(page);
    await page.waitForTimeout(300);
    await emit(page, "tray-disconnect");
    await page.waitForFunction(() => location.hash.startsWith("#/dashboard"), undefined, { timeout: 10_000 });
    expect(await settled(page)).toEqual({ engine: "disconnected", connects: 0, shown: "disconnected", manualDisabled: "1" });
    expect(await tunnelCalls(page)).toEqual(["vpn_disconnect"]);
  });

  it("tray Reconnect 800 ms into a connect the engine holds for 3 s: the new connect goes out after the old one ended, and comes up", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await setDouble(page, { connectHoldMs: 3_000 });
    await page.click(".dashboard__main");
    await page.waitForTimeout(800);
    await emit(page, "tray-reconnect");
    await setDouble(page, { connectHoldMs: 0 }); // the new connect is not held
    await waitForStatus(page, "connected");
    expect(await settled(page)).toEqual({ engine: "connected", connects: 2, shown: "connected", manualDisabled: "0" });
    expect(await tunnelCalls(page)).toEqual(["vpn_connect", "vpn_disconnect", "vpn_connect"]);
    expect(await page.locator(".dashboard__error").count()).toBe(0);
  });

  it("an engine that refuses a connect: its reason is shown on the connection screen", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    const refusal = "Kill switch is ON but no cached config exists yet. Disable kill switch once, connect, then enable it.";
    await setDouble(page, { failing: { vpn_connect: refusal } });
    await page.click(".dashboard__main");
    await page.waitForSelector(".dashboard__error");
    expect(await page.textContent(".dashboard__error")).toBe(refusal);
    expect(await page.evaluate(() => document.querySelector(".dashboard")!.getAttribute("data-status"))).toBe("disconnected");
  });

  it.each([
    ["tray Reconnect", async (page: Page) => void (await emit(page, "tray-reconnect"))],
    ["a pick", pickFrankfurt],
  ])("%s while the engine rebuilds the tunnel by itself: its refusal is waited out, and the user's connect comes up", async (_, ask) => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await connectedOnce(page);
    // A rebuild after a network change, which ends 600 ms after the page's stop, past the page's pause.
    expect(await page.evaluate(() => (window as any).__qvpnDouble.rebuild(10_000))).toBe(true);
    await waitForStatus(page, "connecting");
    await ask(page);
    await page.waitForFunction(() => location.hash === "#/dashboard");
    await waitForStatus(page, "connected");
    expect(await settled(page)).toEqual({ engine: "connected", connects: 2, shown: "connected", manualDisabled: "0" });
    expect(await tunnelCalls(page)).toEqual(["vpn_disconnect", "vpn_connect", "vpn_connect"]);
    expect(await page.locator(".dashboard__error").count()).toBe(0);
  });

  it("Connect, then a pick before the tunnel is up: the notice never names the server the user left", async () => {
    const page = await harness().open("/dashboard", signedIn({ connectAfterMs: 2_000 }));
    await dashboardReady(page);
    await page.click(".dashboard__main");
    await waitForStatus(page, "connecting");
    await pickFrankfurt(page);
    await page.waitForFunction(() => location.hash === "#/dashboard");
    await waitForStatus(page, "connected");
    expect(await page.textContent(".dashboard__location-name")).toBe("Germany – Frankfurt");
    expect((await connects(page)).at(-1)).toContain("frankfurt");
    await page.waitForTimeout(1_500); // a notice is sent on its own, after the status it tells of
    expect((await notifications(page)).map((n) => n.body).filter((b) => b?.startsWith("Connected to"))).toEqual([]);
  });

  it("after the service rejects the token, the tray's Disconnect still ends the tunnel", async () => {
    const h = harness();
    const page = await h.open("/dashboard");
    await dashboardReady(page);
    await page.click(".dashboard__main");
    await waitForStatus(page, "connected");
    h.rest.setSwitch("/dashboardcontroller/home", { kind: "unauthorized", via: "status" });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => location.hash === "#/welcome");
    expect(await emit(page, "tray-disconnect")).toBe(true);
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().status === "disconnected");
    expect(await flag(page, "vpn_manual_disabled")).toBe("1");
  });

  it("two tray Connects on another screen: one arrival, one history entry", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await page.evaluate(() => (location.hash = "#/change-location"));
    await page.waitForSelector(".server-screen");
    await page.waitForSelector(".dashboard", { state: "detached" });
    const before = await addedEntries(page);
    await page.evaluate(() => {
      (window as any).__qvpnDouble.emit("tray-connect", null);
      (window as any).__qvpnDouble.emit("tray-connect", null);
    });
    await waitForStatus(page, "connected");
    expect(await addedEntries(page)).toBe(before + 1);
    expect((await connects(page)).length).toBe(1);
    await page.goBack();
    await page.waitForFunction(() => location.hash === "#/change-location");
  });
});

describe("a part of the window whose code fails to load", () => {
  it("the map: a short error with a way to try again, and the connection goes on meanwhile", async () => {
    const page = await harness().open("/nowhere");
    await page.waitForSelector(".app-frame");
    let fail = true;
    await page.route(/\/WorldMap-[^/]*\.js$/, (r) => (fail ? r.abort("failed") : r.fallback()));
    await page.evaluate(() => (location.hash = "#/dashboard"));
    await dashboardReady(page);
    await page.waitForSelector(".dashboard__map .load-failed");
    await screenshot(page, "connect-map-failed");
    // The connection part goes on: the main button and the tray.
    await page.click(".dashboard__main");
    await waitForStatus(page, "connected");
    await emit(page, "tray-disconnect");
    await waitForStatus(page, "disconnected");
    fail = false;
    await page.click(".load-failed__retry");
    await page.waitForSelector("svg.world-map path");
    expect(await page.locator(".load-failed").count()).toBe(0);
  });
});
