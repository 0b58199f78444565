// The real page in Debian's chromium with the bridge double: routes and guards,
// the frame's looks, the Windows setup gate, start at login, and a page that
// asks nothing of any host but its own.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { addedEntries, calls, doubleState, fragment, screenshot, useHarness, waitForFragment } from "./support/browser";

const signedIn = { secrets: { bearer_token: "tok-1" } };
const harness = useHarness();

const frameBackground = (page: Page) =>
  page.evaluate(() => getComputedStyle(document.querySelector(".app-frame")!).backgroundImage);

describe("routes and guards", () => {
  it.each([
    // start, seed, where it ends
    ["/", signedIn, "#/dashboard"],
    ["", signedIn, "#/dashboard"],
    ["/", {}, "#/welcome"],
    ["/profile", {}, "#/welcome"],
    ["/subscribe", {}, "#/welcome"],
    ["/login", signedIn, "#/dashboard"],
    ["/register", signedIn, "#/dashboard"],
    ["/welcome", signedIn, "#/dashboard"],
  ])("%j with %j ends at %s, replacing the entry", async (start, seed, end) => {
    const page = await harness().open(start, seed);
    await waitForFragment(page, end);
    // The redirect replaced the first entry: there is nothing to go back to.
    expect(await addedEntries(page)).toBe(0);
  });

  it("going back after a redirect from the login screen does not return to it", async () => {
    const page = await harness().open("/forgot-password", signedIn);
    await page.waitForSelector(".screen-frame");
    await page.evaluate(() => (location.hash = "#/login"));
    await waitForFragment(page, "#/dashboard");
    expect(await addedEntries(page)).toBe(1);
    await page.goBack();
    await waitForFragment(page, "#/forgot-password");
  });

  it("shows nothing of a guarded screen before the token is read", async () => {
    // The token's answer comes 700 ms after it is asked for, on the page's own
    // clock, which moves only when the test moves it: however slow the machine,
    // the frame is looked at inside those 700 ms.
    const page = await harness().open("/profile", { delays: { read_secret: 700 } }, "/", { holdClock: true });
    const frameHtml = () => page.evaluate(() => document.querySelector(".app-frame")?.innerHTML ?? null);
    // A millisecond at a time until the setup check has let the routes through
    // (while it runs the frame shows its waiting line) and the guard holds the
    // screen back: the guard asks for the token in that same step.
    await expect
      .poll(async () => {
        await page.clock.runFor(1);
        return frameHtml();
      }, { timeout: 30_000, interval: 20 })
      .toBe("");
    expect((await calls(page)).map((c) => c.cmd)).toContain("read_secret");
    await page.clock.runFor(690);
    expect(await frameHtml()).toBe("");
    expect(await fragment(page)).toBe("#/profile");
    await page.clock.resume();
    await waitForFragment(page, "#/welcome");
    await page.waitForSelector("[data-route='/welcome']");
  });

  it("follows a sign-out while the server selection screen is shown, without a reload", async () => {
    const page = await harness().open("/change-location", signedIn);
    await page.waitForSelector("[data-route='/change-location']");
    await page.evaluate(() => {
      (window as any).__samePage = true;
      (window as any).__qvpnDouble.set({ secrets: {} });
      window.dispatchEvent(new Event("quelmar:auth-changed"));
    });
    await waitForFragment(page, "#/welcome");
    expect(await page.evaluate(() => (window as any).__samePage)).toBe(true);
  });

  it("an unknown route shows the empty frame on the lighter background", async () => {
    const page = await harness().open("/nowhere", signedIn);
    await page.waitForSelector(".app-frame");
    await page.waitForTimeout(200);
    expect(await fragment(page)).toBe("#/nowhere");
    expect(await page.evaluate(() => document.querySelector(".app-frame")!.textContent)).toBe("");
    expect(await frameBackground(page)).toContain("/icons/bg-blue.png");
    await screenshot(page, "empty-route");
  });

  it("the connection screen alone gets the dark map background", async () => {
    const page = await harness().open("/dashboard", signedIn);
    await page.waitForFunction(() => (document.querySelector(".app-frame")?.textContent ?? "") !== "");
    expect(await frameBackground(page)).toContain("/icons/dashboard-bg.png");
  });
});

describe("screen frame looks", () => {
  const box = (page: Page, sel: string) => page.locator(sel).first().boundingBox();

  it("standard look: white sheet at the bottom with rounded top corners, brand above", async () => {
    const page = await harness().open("/welcome");
    await page.waitForSelector("[data-look='standard']");
    await page.evaluate(() => document.fonts.ready);
    const sheet = (await box(page, ".screen-frame__sheet"))!;
    const frame = (await box(page, ".app-frame"))!;
    expect(sheet.y + sheet.height).toBeCloseTo(frame.y + frame.height, 0);
    const style = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector(".screen-frame__sheet")!);
      const t = getComputedStyle(document.querySelector(".screen-frame__title")!);
      const n = getComputedStyle(document.querySelector(".screen-frame__name")!);
      return { bg: s.backgroundColor, radius: s.borderTopLeftRadius, bottom: s.borderBottomLeftRadius, align: t.textAlign, weight: t.fontWeight, brand: n.fontFamily };
    });
    expect(style).toEqual({ bg: "rgb(255, 255, 255)", radius: "32px", bottom: "0px", align: "center", weight: "700", brand: "Silka, sans-serif" });
    expect(await page.locator("img[alt='Quelmar VPN Logo']").isVisible()).toBe(true);
    await screenshot(page, "look-standard");
  });

  it.each([
    ["/profile", "3.2px"], // back button 0.25rem from the left
    ["/change-location", "0px"],
  ])("full panel on %s: the sheet covers the whole frame and hides the brand", async (route, backLeft) => {
    const page = await harness().open(route, signedIn);
    await page.waitForSelector("[data-look='full-panel']");
    expect(await box(page, ".screen-frame__sheet")).toEqual(await box(page, ".app-frame"));
    const style = await page.evaluate(() => {
      const s = getComputedStyle(document.querySelector(".screen-frame__sheet")!);
      const t = getComputedStyle(document.querySelector(".screen-frame__title")!);
      const b = getComputedStyle(document.querySelector(".back-btn")!);
      return { bg: s.backgroundColor, radius: s.borderTopLeftRadius, weight: t.fontWeight, align: t.textAlign, left: b.left };
    });
    expect(style).toEqual({ bg: "rgb(246, 246, 253)", radius: "0px", weight: "400", align: "left", left: backLeft });
    // The brand is there but under the sheet.
    const logo = (await box(page, "img[alt='Quelmar VPN Logo']"))!;
    const topmost = await page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest(".screen-frame__sheet") !== null,
      [logo.x + logo.width / 2, logo.y + logo.height / 2],
    );
    expect(topmost).toBe(true);
    await screenshot(page, `look-full-panel${route.replace("/", "-")}`);
  });

  it("plans look: blue header with the pitch, a close cross, the column scrolls", async () => {
    const page = await harness().open("/subscribe", signedIn);
    await page.waitForSelector("[data-look='plans']");
    await page.evaluate(() => document.fonts.ready);
    expect(await page.locator(".plans-header__heading").textContent()).toBe("Get started with Quelmar VPN!");
    expect(await page.locator(".plans-header__features li").allTextContents()).toEqual([
      "Worldwide Server!",
      "Multi-device Compatibility!",
      "No Logging",
    ]);
    const look = await page.evaluate(() => {
      const c = getComputedStyle(document.querySelector(".subscribe-container")!);
      const s = getComputedStyle(document.querySelector(".screen-frame__sheet")!);
      const b = document.querySelector(".back-btn")!;
      const bs = getComputedStyle(b);
      return {
        overflow: c.overflowY,
        radii: [s.borderTopLeftRadius, s.borderTopRightRadius],
        back: [bs.top, bs.left, bs.width, bs.height],
        chevron: getComputedStyle(b.querySelector("img")!).display,
        cross: [getComputedStyle(b, "::before").width, getComputedStyle(b, "::after").height],
      };
    });
    expect(look).toEqual({
      overflow: "auto",
      radii: ["36px", "39px"],
      back: ["51.2px", "12.8px", "20px", "20px"],
      chevron: "none",
      cross: ["22px", "1px"],
    });
    await screenshot(page, "look-plans");
    // The cross runs its back action.
    await page.click(".back-btn");
    await waitForFragment(page, "#/dashboard");
  });
});

describe("page shell", () => {
  it("ships no test hook, bundles its fonts and asks no other host for anything", async () => {
    const page = await harness().open("/welcome");
    await page.waitForSelector(".screen-frame");
    await page.evaluate(() => document.fonts.ready);
    const shell = await page.evaluate(async () => ({
      hook: "qvpnSelfTest" in window,
      title: document.title,
      lang: document.documentElement.lang,
      rootFont: getComputedStyle(document.documentElement).fontSize,
      poppins: await Promise.all([300, 400, 500, 600, 700].map(async (w) => (await document.fonts.load(`${w} 12px Poppins`)).length > 0)),
      silka: (await document.fonts.load("12px Silka")).length > 0,
      bodyBg: getComputedStyle(document.body).backgroundColor,
      scroll: getComputedStyle(document.body).overflow,
    }));
    expect(shell).toEqual({
      hook: false,
      title: "Quelmar VPN",
      lang: "en",
      rootFont: "12.8px",
      poppins: [true, true, true, true, true],
      silka: true,
      bodyBg: "rgb(15, 23, 42)",
      scroll: "hidden",
    });
    const loaded = await page.evaluate(() =>
      [...document.fonts].filter((f) => f.status === "loaded").map((f) => `${f.family} ${f.weight}`),
    );
    expect(loaded).toContain("Silka 400");
    expect(loaded.some((f) => f.startsWith("Poppins"))).toBe(true);
  });

  it("the harness catches a request to any other host", async () => {
    const page = await harness().open("/welcome");
    await page.waitForSelector(".screen-frame");
    await page.evaluate(() => fetch("https://fonts.example.com/css").catch(() => null));
    expect(harness().foreign.splice(0)).toEqual(["https://fonts.example.com/css"]);
  });

  it.each([
    [false, ["autostart.is_enabled", "autostart.enable"]],
    [true, ["autostart.is_enabled"]],
  ])("start at login already %j: the page makes the calls %j and leaves it on", async (enabled, expected) => {
    const page = await harness().open("/welcome", { autostart: enabled });
    await page.waitForSelector(".screen-frame");
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().autostart === true);
    await page.waitForTimeout(100);
    const made = (await calls(page)).map((c) => c.cmd).filter((c) => c.startsWith("autostart."));
    expect(made).toEqual(expected);
  });

  it("a failing start-at-login add-on changes nothing else", async () => {
    const page = await harness().open("/welcome", { failing: { "autostart.is_enabled": "no session bus" } });
    await page.waitForSelector(".screen-frame");
    expect((await doubleState(page)).autostart).toBe(false);
  });
});

describe("Windows setup gate", () => {
  const incomplete = {
    supported: true,
    ready: false,
    openvpn_installed: true,
    helper_running: false,
    message: "",
  };

  it("on Linux goes straight to the routes", async () => {
    const page = await harness().open("/welcome");
    await page.waitForSelector(".screen-frame");
    expect(await page.locator(".windows-setup").count()).toBe(0);
  });

  it("lets the routes through when the status call fails", async () => {
    const page = await harness().open("/welcome", { failing: { windows_setup_status: "boom" } });
    await page.waitForSelector(".screen-frame");
  });

  it("an incomplete setup comes before any screen, and a failed start tells why", async () => {
    const page = await harness().open("/welcome", {
      windowsSetup: incomplete,
      failing: { windows_setup_start: "The user refused the prompt." },
    });
    await page.waitForSelector(".windows-setup");
    expect(await page.locator(".screen-frame").count()).toBe(0);
    expect(await page.locator(".windows-setup__row").evaluateAll((rows) => rows.map((r) => r.getAttribute("data-done")))).toEqual([
      "false",
      "true",
      "true",
      "true",
    ]);
    expect(await page.locator(".windows-setup__note").textContent()).toBe(
      "Quelmar VPN needs one-time administrator permission to complete secure setup on Windows.",
    );
    await screenshot(page, "windows-setup");
    await page.click("text=Continue");
    await page.waitForSelector(".windows-setup__error");
    expect(await page.locator(".windows-setup__error").textContent()).toBe("The user refused the prompt.");
    const made = (await calls(page)).map((c) => c.cmd).filter((c) => c.startsWith("windows_setup"));
    expect(made).toEqual(["windows_setup_status", "windows_setup_start", "windows_setup_status"]);
    // Setup done: the next check lets the welcome screen through.
    await page.evaluate(() => (window as any).__qvpnDouble.set({ windowsSetup: { supported: true, ready: true, openvpn_installed: true, helper_running: true, message: "" } }));
    await page.click("text=Check again");
    await page.waitForSelector(".screen-frame");
  });
});
