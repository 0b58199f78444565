// The profile and settings screen in Debian's chromium against the bridge
// double and the account service double: what it shows, the three switches,
// and signing out in its exact order.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { nativeStorage } from "./authHarness";
import { calls, doubleState, screenshot, waitForFragment } from "./support/browser";
import { signedIn, useSubHarness } from "./subHarness";

const harness = useSubHarness();
const DEFAULT_PROFILE = "https://profiles.example.net/openvpn/quelmar-switzerland.ovpn";

const switchOf = (page: Page, name: string) => page.getByRole("switch", { name });
const checked = async (page: Page, name: string) => (await switchOf(page, name).getAttribute("aria-checked")) === "true";
const killSwitchCalls = async (page: Page) =>
  (await calls(page)).filter((c) => c.cmd === "vpn_set_kill_switch" || c.cmd === "vpn_kill_switch_enabled");

async function openProfile(seed = signedIn) {
  const page = await harness().open("/profile", seed);
  await page.waitForSelector(".profile");
  // the home data has arrived
  await page.waitForFunction(() => document.querySelector("[data-chip]")?.getAttribute("data-chip") !== "unknown");
  return page;
}

describe("profile screen", () => {
  it("shows the account, the device and the subscription from the service", async () => {
    const page = await openProfile();
    expect(await page.getByTestId("account-number").textContent()).toBe("1234 5678 1234 5678");
    await page.getByText("Linux desktop").waitFor();
    expect(await page.locator("[data-chip]").textContent()).toBe("Active");
    await page.getByText("In 30 days").waitFor();
    await page.getByText("2027.06.30").waitFor();
    expect(await page.getByText("Blocks internet when VPN is down.").count()).toBe(1);
    await screenshot(page, "profile");
  });

  it("a subscription near its end or past it changes the chip", async () => {
    harness().rest.setSwitch("/dashboardcontroller/home", {
      kind: "json",
      body: { response_code: 200, user: {}, subscription: { days_remaining: 0, expired: true, expires_at: "2026-03-05" } },
    });
    const page = await openProfile();
    expect(await page.locator("[data-chip]").textContent()).toBe("Expired");
    expect(await page.getByText("Expired").count()).toBe(2);
    await page.getByText("2026.03.05").waitFor();
    await screenshot(page, "profile-expired");
  });

  it("copies the account number without spaces and shows the tip", async () => {
    const page = await openProfile();
    await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
    await page.getByRole("button", { name: "Copy" }).click();
    await page.getByText("Copied!").waitFor();
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe("1234567812345678");
    await screenshot(page, "profile-copied");
    await page.getByText("Copied!").waitFor({ state: "detached", timeout: 4_000 });
  });
});

describe("switches", () => {
  it("the kill switch turns on with the default profile and shows the engine's state", async () => {
    const page = await openProfile();
    expect(await checked(page, "Kill switch")).toBe(false);
    await switchOf(page, "Kill switch").click();
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().killSwitch === true);
    expect(await killSwitchCalls(page)).toEqual([
      { cmd: "vpn_kill_switch_enabled", args: {} },
      { cmd: "vpn_set_kill_switch", args: { args: { enabled: true, config_path: DEFAULT_PROFILE } } },
      { cmd: "vpn_kill_switch_enabled", args: {} },
    ]);
    expect(await checked(page, "Kill switch")).toBe(true);
  });

  it("clicks while the kill-switch call runs are ignored", async () => {
    const page = await openProfile({ ...signedIn, delays: { vpn_set_kill_switch: 3_000 } });
    const ks = switchOf(page, "Kill switch");
    await ks.click();
    await ks.click();
    await ks.click();
    expect(await checked(page, "Kill switch")).toBe(true);
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().filter((c: any) => c.cmd === "vpn_kill_switch_enabled").length === 2);
    const sets = (await killSwitchCalls(page)).filter((c) => c.cmd === "vpn_set_kill_switch");
    expect(sets).toHaveLength(1);
    expect(await checked(page, "Kill switch")).toBe(true);
  });

  it("leaving and coming back during a slow change, then clicking again, starts no second change beside it", async () => {
    const page = await openProfile({ ...signedIn, delays: { vpn_set_kill_switch: 2_000 } });
    await switchOf(page, "Kill switch").click();
    await page.evaluate(() => (location.hash = "#/dashboard"));
    await page.waitForSelector(".dashboard");
    await page.evaluate(() => (location.hash = "#/profile"));
    await page.waitForSelector(".profile");
    // The change from before is followed: the switch shows what was asked.
    expect(await checked(page, "Kill switch")).toBe(true);
    await switchOf(page, "Kill switch").click();
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().killSwitch === true);
    await page.waitForFunction(() => document.querySelector("[aria-label='Kill switch']")?.getAttribute("aria-busy") === null);
    await page.waitForTimeout(300);
    const sets = (await killSwitchCalls(page)).filter((c) => c.cmd === "vpn_set_kill_switch");
    expect(sets).toEqual([{ cmd: "vpn_set_kill_switch", args: { args: { enabled: true, config_path: DEFAULT_PROFILE } } }]);
    expect(await checked(page, "Kill switch")).toBe(true);
  });

  it("a refused kill-switch change shows the engine's error and its real state", async () => {
    const page = await openProfile({ ...signedIn, killSwitch: true, failing: { vpn_set_kill_switch: "kill switch table still present" } });
    await page.waitForFunction(() => document.querySelector("[aria-label='Kill switch']")?.getAttribute("aria-checked") === "true");
    await switchOf(page, "Kill switch").click();
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().filter((c: any) => c.cmd === "vpn_kill_switch_enabled").length === 2);
    await page.waitForTimeout(100);
    expect(harness().dialogs).toEqual(["Kill switch failed:\n\nkill switch table still present"]);
    expect(await checked(page, "Kill switch")).toBe(true);
  });

  it("a kill switch that fails to turn on is drawn off while its alert is open", async () => {
    const page = await openProfile({ ...signedIn, failing: { vpn_set_kill_switch: "Kill switch failed: the helper is not installed" } });
    await page.evaluate(() => {
      const w = window as unknown as { __drawn: (string | null)[] };
      w.__drawn = [];
      const alert = window.alert.bind(window);
      window.alert = (text?: string) => {
        w.__drawn.push(document.querySelector("[aria-label='Kill switch']")!.getAttribute("aria-checked"));
        alert(text);
      };
    });
    await switchOf(page, "Kill switch").click();
    await expect.poll(() => harness().dialogs, { timeout: 10_000 }).toHaveLength(1);
    expect(await page.evaluate(() => (window as any).__drawn)).toEqual(["false"]);
    expect(await checked(page, "Kill switch")).toBe(false);
  });

  it("auto connect and notifications store what they show", async () => {
    const page = await openProfile();
    expect(await checked(page, "Auto connect")).toBe(true);
    await switchOf(page, "Auto connect").click();
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().stores[".quelmar-vpn.dat"].saved.auto_connect === false);
    await switchOf(page, "Notifications").click();
    expect(await page.evaluate(() => localStorage.getItem("quelmar.notifications.enabled"))).toBe("false");
    expect([await checked(page, "Auto connect"), await checked(page, "Notifications")]).toEqual([false, false]);
    await screenshot(page, "profile-switches");
  });
});

describe("sign-out", () => {
  const logOut = async (page: Page) => {
    await page.locator(".profile-logout").click();
    await page.getByRole("dialog").waitFor();
    await screenshot(page, "profile-logout-dialog");
    await page.getByRole("button", { name: "Log out", exact: true }).click();
  };

  it("disconnects, turns the kill switch off, forgets the login, then restarts at the welcome screen", async () => {
    const page = await openProfile({ ...signedIn, killSwitch: true });
    await page.evaluate(() => {
      (window as any).__qvpnDouble.set({ calls: [] });
    });
    const restarted = page.waitForEvent("load");
    await logOut(page);
    await restarted;
    await waitForFragment(page, "#/welcome");
    await page.waitForSelector("[data-route='/welcome']");
    // What matters is the order: the tunnel down, then the kill switch off,
    // then every secret gone, then the settings, then once more the tunnel
    // (a tray Connect meanwhile), then the page restarts.
    const log = (await calls(page)).map((c) => c.cmd);
    const first = (cmd: string) => log.indexOf(cmd);
    const last = (cmd: string) => log.lastIndexOf(cmd);
    expect(log.filter((c) => c === "delete_secret")).toHaveLength(4);
    expect(first("vpn_disconnect")).toBeLessThan(first("vpn_set_kill_switch"));
    expect(first("vpn_set_kill_switch")).toBeLessThan(first("delete_secret"));
    expect(last("delete_secret")).toBeLessThan(first("store.delete"));
    expect(last("store.delete")).toBeLessThan(last("vpn_disconnect"));
    const state = await doubleState(page);
    expect(state.secrets).toEqual({});
    expect(state.killSwitch).toBe(false);
    expect(await page.evaluate(() => localStorage.getItem("quelmar_vpn_home_cache_v1"))).toBe(null);
    // the page was loaded anew
    expect(await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON().type)).toBe("reload");
  });

  it("keeps the login while a failed disable leaves the kill switch on", async () => {
    const page = await openProfile({ ...signedIn, killSwitch: true, failing: { vpn_set_kill_switch: "pkexec: authentication dismissed" } });
    await logOut(page);
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().filter((c: any) => c.cmd === "vpn_kill_switch_enabled").length === 2);
    await page.waitForTimeout(200);
    expect(harness().dialogs).toHaveLength(1);
    expect(harness().dialogs[0]).toContain("the kill switch is still on");
    expect(harness().dialogs[0]).toContain("pkexec: authentication dismissed");
    const state = await doubleState(page);
    expect(state.secrets.bearer_token).toBe("double-bearer-token");
    expect((await calls(page)).some((c) => c.cmd === "delete_secret")).toBe(false);
    expect(await page.evaluate(() => location.hash)).toBe("#/profile");
    expect(await checked(page, "Kill switch")).toBe(true);
  });

  const settings = {
    device_name: "Linux desktop",
    auto_connect: false,
    selected_server: { name: "Germany – Berlin", configUrl: "https://p.example/de.ovpn", countryCode: "de", serverId: "7" },
  };
  const withSettings = { ...signedIn, stores: { ".quelmar-vpn.dat": { data: settings, saved: settings } } };

  it.each([
    ["refuses every delete", { failing: { delete_secret: "the collection is locked" } }],
    [
      "refuses the deletes of the account number and the password only",
      { failing: { "delete_secret account_number": "the item is locked", "delete_secret quelmar_vpn_password": "the item is locked" } },
    ],
    // As the program answers for a locked keyring: the secrets are there, so
    // neither the deletes nor the reads after them say they are gone.
    ["is locked", { secretsLocked: true }],
  ])("a keyring that %s: the sign-out says it failed, the login and the settings stay, nothing reloads", async (_, keyring) => {
    const page = await openProfile(withSettings);
    await page.evaluate((k) => (window as any).__qvpnDouble.set(k), keyring);
    await logOut(page);
    await expect.poll(() => harness().dialogs, { timeout: 10_000 }).toEqual([
      "You are still logged in: the login could not be removed from the system's keyring. Unlock the keyring, then log out again.",
    ]);
    await page.waitForTimeout(300);
    expect((await doubleState(page)).secrets).toEqual(signedIn.secrets);
    expect((await nativeStorage(page)).file).toEqual(settings);
    expect(await page.evaluate(() => location.hash)).toBe("#/profile");
    expect(await page.evaluate(() => performance.getEntriesByType("navigation")[0].toJSON().type)).toBe("navigate");
    expect(await page.getByRole("dialog").count()).toBe(0);
    // The connection screen reads the settings as they were: nothing connects
    // by itself. Its auto-connect decides on the stored setting, read here.
    await page.evaluate(() => (window as any).__qvpnDouble.set({ secretsLocked: false, failing: {} }));
    const before = (await calls(page)).length;
    await page.evaluate(() => (location.hash = "#/dashboard"));
    await page.waitForSelector(".dashboard");
    await page.waitForFunction(
      (n) => (window as any).__qvpnDouble.calls().slice(n).some((c: any) => c.cmd === "store.get" && c.args.key === "auto_connect"),
      before,
    );
    // Its answer has reached the page and the decision is made.
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect((await nativeStorage(page)).file).toEqual(settings);
    expect((await calls(page)).some((c) => c.cmd === "vpn_connect")).toBe(false);
    await page.evaluate(() => (location.hash = "#/profile"));
    await page.waitForSelector(".profile");
    await page.getByText("1234 5678 1234 5678").waitFor();
  });

  it("a keyring that cannot be reached at all: not known gone, so the login stays", async () => {
    const page = await openProfile(withSettings);
    await page.evaluate(() => (window as any).__qvpnDouble.set({ secretsUnreachable: true }));
    await logOut(page);
    await expect.poll(() => harness().dialogs, { timeout: 10_000 }).toHaveLength(1);
    expect(harness().dialogs[0]).toContain("You are still logged in");
    await page.evaluate(() => (window as any).__qvpnDouble.set({ secretsUnreachable: false }));
    expect((await doubleState(page)).secrets).toEqual(signedIn.secrets);
    expect((await nativeStorage(page)).file).toEqual(settings);
    expect(await page.evaluate(() => location.hash)).toBe("#/profile");
  });

  it("signs out when the failed disable left the kill switch off", async () => {
    const page = await openProfile({ ...signedIn, failing: { vpn_set_kill_switch: "helper not installed" } });
    const restarted = page.waitForEvent("load");
    await logOut(page);
    await restarted;
    await waitForFragment(page, "#/welcome");
    expect((await doubleState(page)).secrets).toEqual({});
    expect(harness().dialogs).toEqual([]);
  });
});

describe("a rejected token under the kill switch", () => {
  it("leads to a welcome screen that says the kill switch is on and offers to turn it off once no tunnel is up; nothing turns it off by itself", async () => {
    harness().rest.setSwitch("/dashboardcontroller/home", { kind: "unauthorized", via: "status" });
    const page = await harness().open("/dashboard", { ...signedIn, killSwitch: true, status: "connected" });
    await page.waitForSelector("[data-route='/welcome']");
    // Through the tunnel that is up, signing in works: nothing to say.
    await page.waitForSelector("[data-kill-switch-notice='not shown']", { state: "attached" });
    const notice = page.getByRole("status").filter({ hasText: "The kill switch is on" });
    expect(await notice.count()).toBe(0);
    // The tunnel goes down: now the kill switch keeps the account service out of reach.
    await page.evaluate(() => {
      const d = (window as any).__qvpnDouble;
      d.set({ status: "disconnected" });
      d.emit("vpn-status", "disconnected");
    });
    await notice.waitFor();
    await screenshot(page, "welcome-kill-switch");
    expect((await doubleState(page)).secrets).toEqual({});
    expect((await calls(page)).some((c) => c.cmd === "vpn_set_kill_switch")).toBe(false);
    expect((await doubleState(page)).killSwitch).toBe(true);
    expect(await checked(page, "Kill switch")).toBe(true);
    await switchOf(page, "Kill switch").click();
    await notice.waitFor({ state: "detached" });
    expect((await calls(page)).filter((c) => c.cmd === "vpn_set_kill_switch")).toEqual([
      { cmd: "vpn_set_kill_switch", args: { args: { enabled: false, config_path: null } } },
    ]);
    expect((await doubleState(page)).killSwitch).toBe(false);
  });

  it("a welcome screen with the kill switch off says nothing of it", async () => {
    const page = await harness().open("/welcome", {});
    await page.waitForSelector("[data-route='/welcome']");
    // The notice has heard the engine's kill switch and tunnel.
    await page.waitForSelector("[data-kill-switch-notice='not shown']", { state: "attached" });
    expect(await page.getByText("The kill switch is on").count()).toBe(0);
  });

  it("a welcome screen with the kill switch on and the tunnel up says nothing of it", async () => {
    const page = await harness().open("/welcome", { killSwitch: true, status: "connected" });
    await page.waitForSelector("[data-kill-switch-notice='not shown']", { state: "attached" });
    expect(await page.getByText("The kill switch is on").count()).toBe(0);
  });

  it.each([
    ["is locked", { secretsLocked: true }],
    ["refuses the deletes", { failing: { delete_secret: "the collection is locked" } }],
  ])("a rejected token whose sign-out a keyring that %s refuses tells the user, and the login stays", async (_, keyring) => {
    const HOME = "/dashboardcontroller/home" as const;
    harness().rest.setSwitch(HOME, { kind: "unauthorized", via: "status", held: true });
    const page = await harness().open("/dashboard", signedIn);
    await page.waitForSelector(".dashboard");
    await expect.poll(() => harness().rest.heldCount(HOME), { timeout: 15_000 }).toBeGreaterThan(0);
    // The keyring refuses from here on; then the service's rejection lands.
    await page.evaluate((k) => (window as any).__qvpnDouble.set(k), keyring);
    harness().rest.release(HOME);
    await expect.poll(() => harness().dialogs, { timeout: 10_000 }).toEqual([
      "The account service no longer accepts this login, and the login could not be removed from the system's keyring: you are still logged in. Unlock the keyring, then log out again.",
    ]);
    expect((await doubleState(page)).secrets).toEqual(signedIn.secrets);
    expect(await page.evaluate(() => location.hash)).toBe("#/dashboard");
  });
});
