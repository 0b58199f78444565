// The update offer on the connection screen, in Debian's chromium with the
// bridge double's updater: none, an in-place install that takes the tunnel
// down before the restart, and a failed install.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { calls, screenshot } from "./support/browser";
import { commands, dashboardReady, signedIn, useConnectHarness, waitForStatus } from "./connectHarness";

const harness = useConnectHarness();
const sheet = ".update-sheet";
const checks = async (page: Page) => (await commands(page, "updater.check")).length;
const documentId = (page: Page) => page.evaluate(() => performance.timeOrigin);
// The restart is the page loaded anew, back on the connection screen. Waiting
// for it also keeps the test from closing its page in the middle of that load.
async function restarted(page: Page, before: number) {
  await page.waitForFunction((t) => performance.timeOrigin !== t && document.querySelector(".dashboard") !== null, before);
}

describe("the update offer", () => {
  it("no update: no sheet; every arrival checks again", async () => {
    const page = await harness().open("/dashboard");
    await dashboardReady(page);
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().some((c: any) => c.cmd === "updater.check"));
    expect(await page.locator(sheet).count()).toBe(0);
    await page.evaluate(() => (location.hash = "#/profile"));
    await page.waitForFunction(() => location.hash === "#/profile");
    await page.evaluate(() => (location.hash = "#/dashboard"));
    await page.waitForFunction(() => (window as any).__qvpnDouble.calls().filter((c: any) => c.cmd === "updater.check").length === 2);
    expect(await checks(page)).toBe(2);
  });

  it("install in place: download and install, the tunnel down, then the restart", async () => {
    const page = await harness().open("/dashboard", signedIn({ status: "connected", update: { version: " 0.3.0 " } }));
    await dashboardReady(page);
    await waitForStatus(page, "connected");
    await page.waitForSelector(sheet);
    expect(await page.locator(".update-sheet__version").textContent()).toBe("Version 0.3.0 is ready.");
    expect(await page.locator(".update-sheet__box-title").textContent()).toBe("Automatic in-app update");
    await screenshot(page, "update-offer");
    const before = await documentId(page);
    await page.click("text=Install update");
    await restarted(page, before);
    const seq = (await calls(page)).map((c) => c.cmd).filter((c) => ["updater.download_and_install", "vpn_disconnect", "process.restart"].includes(c));
    expect(seq).toEqual(["updater.download_and_install", "vpn_disconnect", "process.restart"]);
  });

  it("a failed disconnect does not hold the restart back", async () => {
    const page = await harness().open("/dashboard", signedIn({ update: { version: "" }, failing: { vpn_disconnect: "engine gone" } }));
    await dashboardReady(page);
    await page.waitForSelector(sheet);
    expect(await page.locator(".update-sheet__version").textContent()).toBe("Version unknown is ready.");
    const before = await documentId(page);
    await page.click("text=Install update");
    await restarted(page, before);
    expect((await commands(page, "process.restart")).length).toBe(1);
  });

  it("a failed install: the error in red, no restart, the button usable again; Close hides the sheet", async () => {
    const page = await harness().open("/dashboard", signedIn({ update: { version: "0.3.0" }, failing: { "updater.download_and_install": "signature check failed" } }));
    await dashboardReady(page);
    await page.waitForSelector(sheet);
    await page.click("text=Install update");
    await page.waitForSelector(".update-sheet__error");
    const err = await page.locator(".update-sheet__error").evaluate((e) => [e.textContent, getComputedStyle(e).color]);
    expect(err).toEqual(["signature check failed", "rgb(239, 68, 68)"]);
    const button = page.locator(".update-sheet__install");
    expect([await button.textContent(), await button.isEnabled()]).toEqual(["Install update", true]);
    await screenshot(page, "update-install-failed");
    expect((await commands(page, "process.restart", "vpn_disconnect")).length).toBe(0);
    await page.click("text=Close");
    expect(await page.locator(sheet).count()).toBe(0);
  });
});
