// The password reset flow in Debian's chromium against the account service
// double, its countdowns and redirects on the page's own clock.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import type { Endpoint } from "../doubles/rest";
import { fragment, screenshot, waitForFragment } from "./support/browser";
import { browserStorage, useAuthHarness } from "./authHarness";

const auth = useAuthHarness();

const FORGOT: Endpoint = "/password/forgot";
const VERIFY: Endpoint = "/password/verifycode";
const UPDATE: Endpoint = "/password/updatepassword";
const bodies = (path: Endpoint) => auth().rest.log.filter((r) => r.method === "POST" && r.path === path).map((r) => r.body);
const EMAIL = "user@example.com";

const text = (page: Page, sel: string) => page.locator(sel).first().textContent();
const errorText = (page: Page) => text(page, ".form-error__text");
const waitLine = async (page: Page) => ((await page.locator(".form-error__wait").count()) ? text(page, ".form-error__wait") : null);
async function until<T>(read: () => Promise<T>, want: T) {
  await expect.poll(read, { timeout: 10_000, interval: 50 }).toEqual(want);
}

/** The page's timers from now on run only when the test says so. */
async function holdClock(page: Page) {
  await page.clock.install();
  await page.clock.pauseAt(Date.now() + 1_000);
}

/**
 * Runs the page's clock one second at a time, reading the button after each
 * second: it counts from `from` down to 1 and then says `after`. (Each second
 * is armed only after the page has drawn the last one.)
 */
async function countDown(page: Page, from: number, after: string) {
  for (let s = from; s > 0; s--) {
    await until(() => text(page, "button[type=submit]"), `Wait ${s}s`);
    await page.clock.runFor(1_000);
  }
  await until(() => text(page, "button[type=submit]"), after);
}

async function sendCode(page: Page) {
  await page.click("button[type=submit]");
}

async function typeCode(page: Page, digits: string, from = 0) {
  for (const [i, d] of [...digits].entries()) await page.fill(`input[aria-label="Digit ${from + i + 1}"]`, d);
}

const resendButton = (page: Page) => page.locator("button.text-action", { hasText: /^Resend code$/ });
const codeBoxes = (page: Page) => page.locator(".code-input__box").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value).join(""));

/** From the login screen to the code screen with the address accepted. */
async function toCodeScreen(page: Page) {
  await page.click("text=Forgot Password?");
  await waitForFragment(page, "#/forgot-password");
  await page.fill("input[type=email]", EMAIL);
  await sendCode(page);
  await waitForFragment(page, "#/password-otp");
  await page.waitForSelector(".code-input");
}

describe("password reset", () => {
  // About seventy seconds of the page's clock, each one drawn and read back
  // in turn: on a loaded machine that takes longer than the usual limit.
  it("from the login screen to a new password, with rate limits counted down and the code checked at eight digits", { timeout: 240_000 }, async () => {
    const page = await auth().open("/login");
    await page.click("text=Forgot Password?");
    await waitForFragment(page, "#/forgot-password");
    expect(await text(page, ".screen-frame__title")).toBe("Forgot Password");
    expect(await text(page, ".screen-frame__subtitle")).toBe("Please enter email to receive verification code");
    expect(await page.locator("input[type=email]").getAttribute("required")).not.toBeNull();
    await holdClock(page);

    // A wait named in the message is counted down; field and button are locked meanwhile.
    auth().rest.setSwitch(FORGOT, { kind: "json", status: 429, body: { response_code: 429, response_message: "Too many requests, retry in 3 seconds (limit 5)" } });
    await page.fill("input[type=email]", EMAIL);
    await sendCode(page);
    await until(() => errorText(page), "Too many attempts. Please wait 3 seconds before trying again.");
    expect(await waitLine(page)).toBe("Wait 3 seconds");
    expect(await text(page, "button[type=submit]")).toBe("Wait 3s");
    expect(await page.locator("button[type=submit]").isDisabled()).toBe(true);
    expect(await page.locator("input[type=email]").isDisabled()).toBe(true);
    await screenshot(page, "auth-forgot-countdown");
    await page.clock.runFor(1_000);
    await until(() => text(page, "button[type=submit]"), "Wait 2s");
    expect(await waitLine(page)).toBe("Wait 2 seconds");
    await countDown(page, 2, "Send Code");
    expect(await page.locator("input[type=email]").isDisabled()).toBe(false);
    expect(await waitLine(page)).toBeNull();
    expect(await errorText(page)).toBe("Too many attempts. Please wait 3 seconds before trying again.");

    // No number: 60 seconds. A first number of 0: the text, and no countdown.
    auth().rest.setSwitch(FORGOT, { kind: "json", status: 429, body: { response_code: 429, response_message: "Slow down" } });
    await sendCode(page);
    await countDown(page, 60, "Send Code");
    auth().rest.setSwitch(FORGOT, { kind: "json", status: 429, body: { response_code: 429, response_message: "retry after 0 s, or 30" } });
    await sendCode(page);
    await until(() => errorText(page), "Too many attempts. Please wait 0 seconds before trying again.");
    expect(await text(page, "button[type=submit]")).toBe("Send Code");
    expect(await waitLine(page)).toBeNull();

    // The other replies, verbatim.
    for (const [behaviour, want] of [
      [{ kind: "null" }, "Service unavailable. Please try again."],
      [{ kind: "html" }, "Service unavailable, try again"],
      [{ kind: "json", status: 404, body: { response_code: 404, response_message: "no such row" } }, "User not found. Please check your email address."],
      [{ kind: "json", status: 400, body: { response_code: 400, response_message: "Address refused" } }, "Address refused"],
      [{ kind: "json", status: 400, body: { response_code: 400 } }, "Invalid email address."],
      [{ kind: "json", status: 500, body: { response_code: 503 } }, "Failed to send reset code. Please try again."],
    ] as const) {
      auth().rest.setSwitch(FORGOT, behaviour);
      await sendCode(page);
      await until(() => errorText(page), want);
    }
    expect(await browserStorage(page)).toEqual({ local: {}, session: {} });

    // Accepted: the address is handed over in browser storage.
    auth().rest.setSwitch(FORGOT, null);
    await sendCode(page);
    await waitForFragment(page, "#/password-otp");
    expect(bodies(FORGOT).at(-1)).toEqual({ email: EMAIL });
    expect(await browserStorage(page)).toEqual({ local: { password_reset_email: EMAIL }, session: {} });

    // The code screen: eight boxes; Confirm from six digits on.
    await page.waitForSelector(".code-input");
    expect(await page.locator(".code-input__box").count()).toBe(8);
    expect(await page.locator("img[alt=Icon]").getAttribute("src")).toBe("/icons/msg.svg");
    expect(await text(page, ".screen-frame__title")).toBe("Please input code");
    expect(await text(page, ".screen-frame__subtitle")).toBe("We sent a password reset code to your email");
    expect(await text(page, ".reset-code__resend")).toBe("Did not receive a code? Resend code");
    await screenshot(page, "auth-reset-code");
    const confirm = page.locator("button.reset-code__confirm");
    await typeCode(page, "12345");
    expect(await confirm.isDisabled()).toBe(true);
    await typeCode(page, "6", 5);
    expect(await confirm.isDisabled()).toBe(false);

    // Resend: a null reply shows the fallback; a sent code empties the boxes.
    auth().rest.setSwitch(FORGOT, { kind: "null" });
    await resendButton(page).click();
    await until(() => errorText(page), "Failed to resend code. Please try again.");
    auth().rest.setSwitch(FORGOT, null);
    await resendButton(page).click();
    await until(() => codeBoxes(page), "");
    expect(await page.locator(".form-error").count()).toBe(0);
    expect(bodies(FORGOT).slice(-2)).toEqual([{ email: EMAIL }, { email: EMAIL }]);

    // A rate-limited check locks Confirm and Resend, yet eight digits still check the code.
    auth().rest.setSwitch(VERIFY, { kind: "json", status: 429, body: { response_code: 429, response_message: "wait 5 seconds" } });
    await typeCode(page, "876543");
    await confirm.click();
    await until(() => errorText(page), "Too many attempts. Please wait 5 seconds.");
    expect(await waitLine(page)).toBe("Wait 5 seconds");
    expect(await confirm.isDisabled()).toBe(true);
    expect(await resendButton(page).isDisabled()).toBe(true);
    await screenshot(page, "auth-reset-code-countdown");
    auth().rest.setSwitch(VERIFY, null);
    await page.clock.runFor(1_000);
    await until(() => waitLine(page), "Wait 4 seconds");
    await typeCode(page, "21", 6);
    await waitForFragment(page, "#/new-password");
    expect(bodies(VERIFY)).toEqual([
      { email: EMAIL, confirmation_code: "876543" },
      { email: EMAIL, confirmation_code: "87654321" },
    ]);
    // The code lives for the session only; the address stays where it was.
    expect(await browserStorage(page)).toEqual({ local: { password_reset_email: EMAIL }, session: { password_reset_code: "87654321" } });

    // The new password: the match before the length, neither sent.
    await page.waitForSelector("input[placeholder='New password']");
    expect(await text(page, ".screen-frame__title")).toBe("Create new password");
    expect(await text(page, ".screen-frame__subtitle")).toBe("Create new password for your account");
    await screenshot(page, "auth-new-password");
    for (const [pw, again, want] of [
      ["abc", "abd", "Passwords do not match"],
      ["seven77", "seven77", "Password must be at least 8 characters long"],
    ]) {
      await page.fill("input[placeholder='New password']", pw);
      await page.fill("input[placeholder='Confirm new password']", again);
      await page.click("button[type=submit]");
      await until(() => errorText(page), want);
    }
    expect(bodies(UPDATE)).toEqual([]);
    auth().rest.setSwitch(UPDATE, { kind: "json", status: 400, body: { response_code: 399 } });
    await page.fill("input[placeholder='New password']", "long enough");
    await page.fill("input[placeholder='Confirm new password']", "long enough");
    await page.click("button[type=submit]");
    await until(() => errorText(page), "Password is too short. Please use at least 8 characters.");
    // The login screen's guard asks the bridge, whose answers come on the page's timers.
    await page.clock.resume();
    auth().rest.setSwitch(UPDATE, null);
    await page.click("button[type=submit]");
    await waitForFragment(page, "#/login");
    expect(bodies(UPDATE).at(-1)).toEqual({ email: EMAIL, confirmation_code: "87654321", new_password: "long enough" });
    expect(await browserStorage(page)).toEqual({ local: {}, session: {} });
    expect(await page.locator(".form-error").count()).toBe(0);
    expect(await page.locator("input[placeholder=Email]").inputValue()).toBe("");

    // The flow is over: its later screens send the user to its start.
    for (const route of ["#/password-otp", "#/new-password"]) {
      await page.evaluate((r) => (location.hash = r), route);
      await waitForFragment(page, "#/forgot-password");
    }
  });

  it.each([
    [401, "Code expired. Please request a new code."],
    [402, "Code already used or invalid. Please request a new code."],
  ])("a code reply of %i: its text, two seconds later the empty forgot-password form; left earlier, nothing follows", async (code, want) => {
    const page = await auth().open("/login");
    await toCodeScreen(page);
    await holdClock(page);
    auth().rest.setSwitch(VERIFY, { kind: "json", body: { response_code: code } });
    await typeCode(page, "11112222");
    await until(() => errorText(page), want);
    await page.clock.runFor(1_900);
    expect(await fragment(page)).toBe("#/password-otp");
    await page.clock.runFor(100);
    await waitForFragment(page, "#/forgot-password");
    expect(await page.locator("input[type=email]").inputValue()).toBe("");
    // The address stays for the next send to overwrite.
    expect((await browserStorage(page)).local).toEqual({ password_reset_email: EMAIL });

    // Again, but the user goes back to the login screen within the two seconds.
    await page.fill("input[type=email]", EMAIL);
    await sendCode(page);
    await waitForFragment(page, "#/password-otp");
    await page.waitForSelector(".code-input");
    await typeCode(page, "11112222");
    await until(() => errorText(page), want);
    await page.click(".back-btn");
    await waitForFragment(page, "#/forgot-password");
    await page.click(".back-btn");
    await waitForFragment(page, "#/login");
    await page.clock.runFor(5_000);
    await page.waitForTimeout(200);
    expect(await fragment(page)).toBe("#/login");
  });

  it("a password reply of 400 ends the flow at once and returns to its start two seconds later", async () => {
    const page = await auth().open("/login");
    await toCodeScreen(page);
    await typeCode(page, "12345678");
    await waitForFragment(page, "#/new-password");
    await page.waitForSelector("input[placeholder='New password']");
    await holdClock(page);
    auth().rest.setSwitch(UPDATE, { kind: "json", body: { response_code: 400, response_message: "ignored" } });
    await page.fill("input[placeholder='New password']", "abcdefgh");
    await page.fill("input[placeholder='Confirm new password']", "abcdefgh");
    await page.click("button[type=submit]");
    await until(() => errorText(page), "Invalid code or expired. Please start over.");
    expect(await browserStorage(page)).toEqual({ local: {}, session: {} });
    await page.clock.runFor(2_000);
    await waitForFragment(page, "#/forgot-password");
  });

  it.each([
    ["/password-otp", {}],
    ["/new-password", {}],
    ["/new-password", { local: { password_reset_email: EMAIL } }],
    ["/new-password", { session: { password_reset_code: "12345678" } }],
  ])("%s opened with %j lands on the forgot-password screen", async (route, keys: { local?: Record<string, string>; session?: Record<string, string> }) => {
    const page = await auth().open("/login");
    await page.waitForSelector(".account-form");
    await page.evaluate((k) => {
      for (const [key, v] of Object.entries(k.local ?? {})) localStorage.setItem(key, v);
      for (const [key, v] of Object.entries(k.session ?? {})) sessionStorage.setItem(key, v);
    }, keys);
    await page.evaluate((r) => (location.hash = r), `#${route}`);
    await waitForFragment(page, "#/forgot-password");
  });

  it("\"Use different email\" forgets the address", async () => {
    const page = await auth().open("/login");
    await toCodeScreen(page);
    await page.click("text=Use different email");
    await waitForFragment(page, "#/forgot-password");
    expect((await browserStorage(page)).local).toEqual({});
  });
});
