// The subscription state in the built page: the cache shown at start, the
// reminder sent once through the program's notifications, and the expiry
// disconnect that leaves an engine waiting for the network alone.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, doubleState } from "./support/browser";
import { signedIn, useSubHarness } from "./subHarness";
import { loginReply } from "../doubles/rest";

const harness = useSubHarness();
const HOME = "/dashboardcontroller/home" as const;
const home = (subscription: Record<string, unknown>) => ({ response_code: 200, user: { email: "user@example.com" }, subscription });
const homeAnswered = (page: Page) =>
  page.waitForFunction(() => performance.getEntriesByType("resource").some((r) => r.name.endsWith("/dashboardcontroller/home")));

describe("subscription state", () => {
  it("shows a 23-hour-old cache at once, then the service's answer", async () => {
    harness().rest.setSwitch(HOME, { kind: "json", body: home({ days_remaining: 30, expires_at: "2027-06-30" }), delayMs: 1_500 });
    const cache = JSON.stringify({ v: 1, ts: Date.now() - 23 * 3_600_000, data: home({ days_remaining: 4, expires_at: "2026-03-05" }) });
    const page = await harness().openWithStorage("/profile", signedIn, { quelmar_vpn_home_cache_v1: cache });
    await page.getByText("In 4 days").waitFor();
    await page.getByText("In 30 days").waitFor();
    const written = JSON.parse((await page.evaluate(() => localStorage.getItem("quelmar_vpn_home_cache_v1")))!);
    expect(written).toMatchObject({ v: 1, data: home({ days_remaining: 30, expires_at: "2027-06-30" }) });
  });

  it("sends a reminder once per subscription period", async () => {
    harness().rest.setSwitch(HOME, { kind: "json", body: home({ days_remaining: 3, expires_at: "2026-03-05T10:00:00Z" }) });
    const page = await harness().open("/profile", signedIn);
    await page.waitForFunction(() => localStorage.getItem("quelmar.subscription.reminder:2026-03-05T10:00:00Z:3d") === "1");
    await page.reload();
    await homeAnswered(page);
    await page.getByText("In 3 days").waitFor();
    await page.waitForTimeout(300);
    expect((await doubleState(page)).notifications).toEqual([{ title: "Quelmar VPN", body: "Your subscription expires in 3 days." }]);
  });

  it("a sign-in whose reminder is still being sent when the second refresh starts gives one reminder", async () => {
    harness().rest.setSwitch(HOME, { kind: "json", body: home({ days_remaining: 3, expires_at: "2026-03-05T10:00:00Z" }) });
    const page = await harness().open("/login", { held: ["notification.notify"] });
    await page.evaluate(() => {
      const w = window as unknown as { __lines: string[] };
      w.__lines = [];
      window.addEventListener("quelmar-debug-log", (e) => w.__lines.push((e as CustomEvent<string>).detail));
    });
    await page.fill("input[placeholder=Email]", "user@example.com");
    await page.fill("input[placeholder=Password]", "pw");
    await page.click("button[type=submit]");
    // The first refresh's reminder is on its way and held there until the
    // poll's first pass, the second refresh, has come to the same reminder:
    // it stands aside, or it sends one of its own.
    await page.waitForFunction(() => {
      const w = window as unknown as { __lines: string[]; __qvpnDouble: { heldCount(c: string): number } };
      return (
        w.__lines.includes("[subscriptionNotifications] skip: already being sent") ||
        w.__qvpnDouble.heldCount("notification.notify") === 2
      );
    });
    expect(await page.evaluate(() => (window as any).__qvpnDouble.heldCount("notification.notify"))).toBe(1);
    await page.evaluate(() => (window as any).__qvpnDouble.release("notification.notify"));
    await page.waitForFunction(() => localStorage.getItem("quelmar.subscription.reminder:2026-03-05T10:00:00Z:3d") === "1");
    await page.waitForTimeout(300);
    expect((await doubleState(page)).notifications).toEqual([{ title: "Quelmar VPN", body: "Your subscription expires in 3 days." }]);
  });

  it.each([
    ["connected", true],
    ["waiting_network", false],
  ])("a run-out subscription with the engine %s disconnects: %s", async (status, disconnects) => {
    harness().rest.setSwitch(HOME, { kind: "json", body: home({ expired: false }) });
    const page = await harness().open("/profile", { ...signedIn, status });
    // Two status reads, in either order: the connection state's own on sign-in
    // and the expiry check's once the service has answered.
    await page.waitForFunction(() => localStorage.getItem("quelmar_vpn_home_cache_v1") !== null);
    await page.waitForFunction(
      (want) => {
        const cmds: string[] = (window as any).__qvpnDouble.calls().map((c: any) => c.cmd);
        return cmds.filter((c) => c === "vpn_status").length >= 2 && (!want || cmds.includes("vpn_disconnect"));
      },
      disconnects,
    );
    // room for a wrong disconnect after the last read to show
    await page.waitForTimeout(300);
    const tunnel = (await calls(page)).map((c) => c.cmd).filter((c) => c === "vpn_status" || c === "vpn_disconnect");
    expect(tunnel.filter((c) => c === "vpn_status")).toHaveLength(2);
    expect(tunnel.filter((c) => c === "vpn_disconnect")).toEqual(disconnects ? ["vpn_disconnect"] : []);
    expect(tunnel[0]).toBe("vpn_status");
    // a missing day count is no reminder stage
    expect((await doubleState(page)).notifications).toEqual([]);
  });

  it("keeps sign-in secrets out of the cache and the debug lines", async () => {
    harness().rest.setSwitch(HOME, {
      kind: "json",
      body: { ...home({ days_remaining: 12 }), token: "leak-1", user: { email: "user@example.com", account_number: "leak-2", vpn_auth: { username: "u", password: "leak-3" } } },
    });
    const page = await harness().open("/nowhere", signedIn);
    await page.waitForFunction(() => localStorage.getItem("quelmar_vpn_home_cache_v1") !== null);
    await page.waitForTimeout(200);
    await page.evaluate(() => {
      const w = window as unknown as { __lines: string[] };
      w.__lines = [];
      window.addEventListener("quelmar-debug-log", (e) => w.__lines.push((e as CustomEvent<string>).detail));
    });
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await page.waitForFunction(() => (window as any).__lines.includes("[subscription] refreshSubscription finished"));
    expect(await page.evaluate(() => (window as any).__lines.some((l: string) => l.startsWith("[subscription] fetchHomeData result: {")))).toBe(true);
    const written = await page.evaluate(() => [localStorage.getItem("quelmar_vpn_home_cache_v1"), ...(window as any).__lines].join("\n"));
    expect(written).toContain("user@example.com");
    expect(written).not.toMatch(/leak-|"token"|account_number|vpn_auth|"password"/);
  });
});

describe("a rejection that lands after a sign-in change", () => {
  it("a late 401 for the old token's server list leaves the new sign-in alone, and the new one asks with its own token", async () => {
    const SERVER_LIST = "/vpncontroller/server-list" as const;
    const rest = harness().rest;
    const listAsked = () => rest.log.filter((r) => r.path === SERVER_LIST && r.method === "GET");
    // The old token's server list is held on its way; its home data is
    // refused, which signs that login out.
    rest.setSwitch(SERVER_LIST, { kind: "unauthorized", via: "status", held: true });
    rest.setSwitch(HOME, { kind: "unauthorized", via: "status", held: true });
    const page = await harness().open("/dashboard", signedIn);
    await expect.poll(() => rest.heldCount(SERVER_LIST), { timeout: 15_000 }).toBe(1);
    await expect.poll(() => rest.heldCount(HOME), { timeout: 15_000 }).toBeGreaterThan(0);
    rest.release(HOME);
    await page.waitForSelector("[data-route='/welcome']");
    // Meanwhile the user signs in anew through the form, with another token, and the service answers it.
    rest.setSwitch(SERVER_LIST, null);
    rest.setSwitch(HOME, null);
    rest.setSwitch("/logincontroller/login", { kind: "json", body: { ...loginReply, token: "new-token" } });
    await page.getByRole("button", { name: "Log In", exact: true }).click();
    await page.fill("input[placeholder=Email]", "user@example.com");
    await page.fill("input[placeholder=Password]", "pw");
    await page.click("button[type=submit]");
    await page.waitForSelector(".dashboard");
    await expect.poll(() => listAsked().length, { timeout: 15_000 }).toBe(2);
    // The old token's 401 lands now; the page decides that it names an earlier login.
    const decided = page.waitForEvent("console", (m) => m.text() === "A rejection of an earlier login's token: the login now stored stays");
    rest.release(SERVER_LIST);
    await decided;
    expect(listAsked().map((r) => r.headers.authorization)).toEqual(["Bearer double-bearer-token", "Bearer new-token"]);
    expect((await doubleState(page)).secrets.bearer_token).toBe("new-token");
    expect(await page.evaluate(() => location.hash)).toBe("#/dashboard");
    expect(harness().dialogs).toEqual([]);
  });
});
