// Welcome, sign-in and registration in Debian's chromium against the account
// service double and the bridge double: each way in, where every value it
// brings ends up, the failure texts and the two navigations of a sign-in.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { account, type Behaviour, type Endpoint } from "../doubles/rest";
import { addedEntries, calls, doubleState, fragment, screenshot, waitForFragment } from "./support/browser";
import { browserStorage, nativeStorage, recordNavigations, textsIn, useAuthHarness } from "./authHarness";

const auth = useAuthHarness();

const requests = (path: Endpoint) => auth().rest.log.filter((r) => r.method === "POST" && r.path === path);
/**
 * Waits until the navigations recorded so far are exactly these. The guard's
 * replacement comes at once, the continuation's entry only after the
 * subscription is in, and the connection screen may follow with its own.
 */
const expectNavigations = (navigations: () => Promise<string[]>, want: string[]) =>
  expect.poll(navigations, { timeout: 15_000, interval: 50 }).toEqual(want);

const secretValues = [account.token, account.account_number, account.vpn_auth.username, account.vpn_auth.password];

/** The sign-in landed where it belongs: the four secrets in the secret store, nowhere else. */
async function expectStoredLogin(page: Page, accountNumber: string = account.account_number, numberWritten = true) {
  const native = await nativeStorage(page);
  expect(native.secrets).toEqual({
    bearer_token: account.token,
    account_number: accountNumber,
    quelmar_vpn_username: account.vpn_auth.username,
    quelmar_vpn_password: account.vpn_auth.password,
  });
  expect(native.file).toMatchObject({ device_name: account.device_name });
  const browser = await browserStorage(page);
  for (const text of [...textsIn(native.file), ...textsIn(browser)]) {
    for (const secret of secretValues) expect(text).not.toContain(secret);
  }
  const writes = (await calls(page)).filter((c) => c.cmd === "write_secret").map((c) => c.args.key);
  const written = Object.keys(native.secrets).filter((k) => numberWritten || k !== "account_number");
  expect(writes.sort()).toEqual(written.sort());
}

describe("welcome", () => {
  it("offers the three ways in", async () => {
    const page = await auth().open("/welcome");
    await page.waitForSelector("text=Secure VPN");
    expect(await page.locator(".screen-frame__subtitle").textContent()).toBe("Encrypt your internet-traffic with Quelmar VPN");
    expect(await page.locator(".back-btn").count()).toBe(0);
    expect(await page.locator(".pill-button").allTextContents()).toEqual(["Log in by account number", "Log In"]);
    expect(await page.locator(".pill-button").first().getAttribute("class")).toContain("pill-button--outline");
    expect(await page.locator(".form-footer").textContent()).toBe("Don't have an account? Create an Account");
    await screenshot(page, "auth-welcome");
    for (const [text, route] of [
      ["Log in by account number", "#/login-account"],
      ["Log In", "#/login"],
      ["Create an Account", "#/register"],
    ]) {
      await page.click(`text="${text}"`);
      await waitForFragment(page, route);
      await page.click(".back-btn");
      await waitForFragment(page, "#/welcome");
    }
  });
});

describe("a login stored in a locked keyring", () => {
  const stored = {
    bearer_token: "tok-locked",
    account_number: "1111222233334444",
    quelmar_vpn_username: "vpn-user-locked",
    quelmar_vpn_password: "vpn-pass-locked",
  };
  // An older copy an earlier release left in the store file: a locked login is
  // not absent, so the page takes nothing from there in its place.
  const locked = {
    secrets: stored,
    secretsLocked: true,
    stores: { ".quelmar-vpn.dat": { data: { bearer_token: "tok-stale" }, saved: { bearer_token: "tok-stale" } } },
  };
  const notice =
    "Your login is stored in the system's keyring, which is locked. Unlock the keyring, then press Try again or restart Quelmar VPN.";

  it("the welcome screen says so; once the keyring is unlocked, Try again signs the stored login in", async () => {
    const page = await auth().open("/", locked);
    await page.getByText(notice).waitFor();
    expect(await fragment(page)).toBe("#/welcome");
    expect(await page.locator(".pill-button").allTextContents()).toEqual(["Try again", "Log in by account number", "Log In"]);
    await page.evaluate(() => (window as any).__qvpnDouble.set({ secretsLocked: false }));
    await page.click('text="Try again"');
    await waitForFragment(page, "#/dashboard");
    expect((await nativeStorage(page)).secrets).toEqual(stored);
    expect((await calls(page)).some((c) => c.cmd === "store.get" && c.args.key === "bearer_token")).toBe(false);
  });

  it.each([
    ["/login-account", async (page: Page) => page.fill("input", "5555 6666 7777 8888")],
    [
      "/login",
      async (page: Page) => {
        await page.fill("input[placeholder=Email]", "next@example.com");
        await page.fill("input[placeholder=Password]", "pw");
      },
    ],
  ])("a sign-in at %s is refused with the reason, and the stored login stays", async (route, fill) => {
    const page = await auth().open("/welcome", locked);
    await page.getByText(notice).waitFor();
    await page.evaluate((r) => (location.hash = `#${r}`), route);
    await page.waitForSelector("input");
    await fill(page);
    await page.keyboard.press("Enter");
    await expect
      .poll(() => page.locator(".form-error__text").textContent(), { timeout: 10_000 })
      .toBe("A login is already stored in the system's keyring, which is locked. Unlock the keyring, then try again.");
    expect(auth().rest.log.filter((r) => r.method === "POST")).toEqual([]);
    expect((await calls(page)).some((c) => c.cmd === "write_secret")).toBe(false);
    expect((await nativeStorage(page)).secrets).toEqual(stored);
    expect(await fragment(page)).toBe(`#${route}`);
  });

  it("a keyring that locks while the reply is on its way: nothing is stored over the number kept there", async () => {
    const { account_number: _none, ...withoutNumber } = account;
    auth().rest.setSwitch("/logincontroller/login", { kind: "json", body: { response_code: 200, ...withoutNumber }, held: true });
    const page = await auth().open("/login", { secrets: { account_number: "1111222233334444" } });
    await page.waitForSelector("text=Please enter your email and password");
    await page.fill("input[placeholder=Email]", "next@example.com");
    await page.fill("input[placeholder=Password]", "pw");
    await page.click("button[type=submit]");
    await expect.poll(() => auth().rest.heldCount("/logincontroller/login"), { timeout: 15_000 }).toBe(1);
    await page.evaluate(() => (window as any).__qvpnDouble.set({ secretsLocked: true }));
    auth().rest.release("/logincontroller/login");
    await expect
      .poll(() => page.locator(".form-error__text").textContent(), { timeout: 10_000 })
      .toBe("A login is already stored in the system's keyring, which is locked. Unlock the keyring, then try again.");
    expect((await calls(page)).some((c) => c.cmd === "write_secret")).toBe(false);
    // Unlocked again, the page holds no token of the refused sign-in in memory either.
    await page.evaluate(() => (window as any).__qvpnDouble.set({ secretsLocked: false }));
    await page.evaluate(() => (location.hash = "#/"));
    await waitForFragment(page, "#/welcome");
    expect((await nativeStorage(page)).secrets).toEqual({ account_number: "1111222233334444" });
  });
});

describe("sign-in and registration that succeed", () => {
  it("e-mail login: sent as typed, stored in the secret store, then the guard's replacement and the continuation's entry", async () => {
    const page = await auth().open("/login");
    await page.waitForSelector("text=Please enter your email and password");
    await screenshot(page, "auth-login");
    const navigations = await recordNavigations(page);
    await page.fill("input[placeholder=Email]", "user@example.com");
    await page.fill("input[placeholder=Password]", " pass word ");
    await page.click("button[type=submit]");
    await expectNavigations(navigations, ["replace #/dashboard", "push #/dashboard"]);
    expect(requests("/logincontroller/login").map((r) => r.body)).toEqual([{ username: "user@example.com", password: " pass word " }]);
    expect(await addedEntries(page)).toBe(1);
    // The continuation loaded the subscription before it moved.
    await expectStoredLogin(page);
    // Going back finds the replaced entry, never the form.
    await page.goBack();
    await waitForFragment(page, "#/dashboard");
  });

  it("account number: typed in groups, sent without white space", async () => {
    const page = await auth().open("/login-account");
    await page.waitForSelector("text=Use your Quelmar VPN account number to log in");
    expect(await page.locator(".text-field__label").textContent()).toBe("Account number");
    expect(await page.locator("input").getAttribute("placeholder")).toBe("XXXX XXXX XXXX XXXX");
    expect(await page.locator(".account-number-footer").textContent()).toBe("Or log in with email");
    await screenshot(page, "auth-login-account");
    const navigations = await recordNavigations(page);
    await page.fill("input", " 1234 5678\t1234 5678 ");
    await page.keyboard.press("Enter");
    await expectNavigations(navigations, ["replace #/dashboard", "push #/dashboard"]);
    expect(requests("/logincontroller/login/withaccountnumber").map((r) => r.body)).toEqual([{ account_number: "1234567812345678" }]);
    await expectStoredLogin(page);
  });

  it("e-mail registration", async () => {
    const page = await auth().open("/register");
    await page.waitForSelector("text=Create an account");
    await page.fill("input[placeholder=Email]", "new@example.com");
    await page.fill("input[placeholder=Password]", "x");
    await page.click("text=Create Account");
    await page.waitForFunction(() => location.hash === "#/dashboard" && history.length > 1);
    expect(requests("/logincontroller/register").map((r) => r.body)).toEqual([{ username: "new@example.com", password: "x" }]);
    await expectStoredLogin(page);
  });

  it("one click: both buttons busy, no submit meanwhile, flags set before the login is stored, then the query", async () => {
    const page = await auth().open("/register");
    await page.waitForSelector("text=One-Click Register");
    await screenshot(page, "auth-register");
    // An earlier user of this machine had connected and then signed out.
    await page.evaluate(() => {
      localStorage.setItem("vpn_has_connected_once", "1");
      localStorage.setItem("vpn_manual_disabled", "0");
    });
    auth().rest.setSwitch("/logincontroller/register/withaccountnumber", {
      kind: "json",
      body: { response_code: 200, response_message: "Created", ...account, account_number: "5555666677778888" },
      delayMs: 600,
    });
    const navigations = await recordNavigations(page);
    // What the flags say at the moment the token reaches the secret store.
    await page.evaluate(() => {
      const q = (window as any).webkit.messageHandlers.qvpn;
      const post = q.postMessage.bind(q);
      (window as any).__flagsAtTokenWrite = null;
      q.postMessage = (m: { cmd: string; args: { key?: string } }) => {
        if (m.cmd === "write_secret" && m.args.key === "bearer_token") {
          (window as any).__flagsAtTokenWrite = [localStorage.getItem("vpn_has_connected_once"), localStorage.getItem("vpn_manual_disabled")];
        }
        return post(m);
      };
    });
    await page.fill("input[placeholder=Email]", "typed@example.com");
    await page.fill("input[placeholder=Password]", "pw");
    await page.click("text=One-Click Register");
    await page.waitForSelector(".spinner-outline");
    expect(await page.locator("button.pill-button:disabled").count()).toBe(2);
    expect(await page.locator("button[type=submit] .spinner").count()).toBe(1);
    await screenshot(page, "auth-register-busy");
    await page.focus("input[placeholder=Password]");
    await page.keyboard.press("Enter");
    // The continuation brings the query; the connection screen greets the new
    // user and then takes the query out of the address in place.
    await expectNavigations(navigations, [
      "replace #/dashboard",
      "push #/dashboard?newUser=true&oneClick=true",
      "replace #/dashboard",
    ]);
    expect(requests("/logincontroller/register")).toEqual([]);
    expect(requests("/logincontroller/register/withaccountnumber").map((r) => r.body)).toEqual([{}]);
    expect(await page.evaluate(() => (window as any).__flagsAtTokenWrite)).toEqual(["0", "1"]);
    await expectStoredLogin(page, "5555666677778888");
  });

  it("one click under a slow keyring: the form stays busy until the screen has moved on, so a second press makes no second account", async () => {
    const page = await auth().open("/register", { delays: { read_secret: 2_500 } });
    await page.waitForSelector("text=One-Click Register");
    auth().rest.setSwitch("/logincontroller/register/withaccountnumber", {
      kind: "json",
      body: { response_code: 200, ...account, account_number: "5555666677778888" },
    });
    await page.click("text=One-Click Register");
    // The login is stored; the guard's read of it takes 2.5 s.
    await page.waitForFunction(() => (window as any).__qvpnDouble.state().secrets.bearer_token !== undefined);
    await page.waitForTimeout(300);
    expect(await page.locator("button.one-click:disabled").count()).toBe(1);
    await page.locator("button.one-click").click({ force: true });
    await page.waitForSelector(".dashboard");
    await page.waitForTimeout(300);
    expect(requests("/logincontroller/register/withaccountnumber")).toHaveLength(1);
    expect((await nativeStorage(page)).secrets.account_number).toBe("5555666677778888");
  });

  it("a reply without an account number keeps the one stored before", async () => {
    const { account_number: _none, ...withoutNumber } = account;
    auth().rest.setSwitch("/logincontroller/login", { kind: "json", body: { response_code: 200, ...withoutNumber } });
    const page = await auth().open("/login", { secrets: { account_number: "1111222233334444" } });
    await page.waitForSelector("text=Please enter your email and password");
    await page.fill("input[placeholder=Email]", "user@example.com");
    await page.fill("input[placeholder=Password]", "pw");
    await page.click("button[type=submit]");
    await page.waitForFunction(() => location.hash === "#/dashboard" && history.length > 1);
    await expectStoredLogin(page, "1111222233334444", false);
  });
});

describe("a token of an earlier release", () => {
  it("is moved once while the guard and both providers wait for it: the connection screen is never left", async () => {
    // Signed out at first, so that nothing moves the token before the page that is watched.
    const page = await auth().open("/nowhere");
    await page.waitForSelector(".app-frame");
    await page.evaluate(() => {
      (window as any).__qvpnDouble.set({
        stores: { ".quelmar-vpn.dat": { data: { bearer_token: "double-bearer-token", device_name: "Linux desktop" }, saved: {} } },
        secrets: { quelmar_vpn_username: "vpn-user-1", quelmar_vpn_password: "vpn-pass-1" },
        // A slow keyring, and the routes (with their guard) held back a little behind the providers.
        delays: { read_secret: 300, windows_setup_status: 200 },
      });
      history.replaceState(null, "", "#/dashboard");
    });
    await page.context().addInitScript(() => {
      const w = window as unknown as { __hashes: string[] };
      w.__hashes = [location.hash];
      for (const kind of ["pushState", "replaceState"] as const) {
        const original = history[kind].bind(history);
        history[kind] = (data: unknown, unused: string, url?: string | URL | null) => {
          original(data, unused, url);
          w.__hashes.push(location.hash);
        };
      }
    });
    await page.reload({ waitUntil: "commit" });
    await page.waitForSelector(".dashboard");
    await page.waitForTimeout(1_500);
    expect(new Set(await page.evaluate(() => (window as any).__hashes as string[]))).toEqual(new Set(["#/dashboard"]));
    const native = await nativeStorage(page);
    expect(native.secrets.bearer_token).toBe("double-bearer-token");
    expect((await doubleState(page)).stores[".quelmar-vpn.dat"].data.bearer_token).toBeUndefined();
  });
});

describe("failures", () => {
  const failing: [string, Behaviour, string | null][] = [
    ["its own message", { kind: "json", status: 401, body: { response_code: 401, response_message: "Invalid credentials" } }, "Invalid credentials"],
    ["no message", { kind: "json", status: 400, body: { response_code: 400, response_message: "" } }, null],
    ["a literal null", { kind: "null" }, "Service unavailable. Please try again."],
    ["an HTML page", { kind: "html", status: 502 }, "Service unavailable, try again"],
    ["a dropped connection", { kind: "drop" }, "Service unavailable, try again"],
    ["success without VPN credentials", { kind: "json", body: { response_code: 200, token: "t", device_name: "d" } }, "exception"],
  ];

  const ways = [
    {
      name: "e-mail login",
      route: "/login",
      endpoint: "/logincontroller/login",
      fallback: "Login failed. Please check your credentials.",
      exception: "An error occurred during login. Please try again.",
      fill: async (page: Page) => {
        await page.fill("input[placeholder=Email]", "user@example.com");
        await page.fill("input[placeholder=Password]", "pw");
      },
      go: "button[type=submit]",
    },
    {
      name: "account-number login",
      route: "/login-account",
      endpoint: "/logincontroller/login/withaccountnumber",
      fallback: "Login failed. Please check your account number.",
      exception: "An error occurred during login. Please try again.",
      fill: (page: Page) => page.fill("input", "1234 5678"),
      go: "button[type=submit]",
    },
    {
      name: "one-click registration",
      route: "/register",
      endpoint: "/logincontroller/register/withaccountnumber",
      fallback: "Registration failed. Please try again.",
      exception: "An error occurred during registration. Please try again.",
      fill: async () => {},
      go: "text=One-Click Register",
    },
    {
      name: "e-mail registration",
      route: "/register",
      endpoint: "/logincontroller/register",
      fallback: "Registration failed. Please check your information.",
      exception: "An error occurred during registration. Please try again.",
      fill: async (page: Page) => {
        await page.fill("input[placeholder=Email]", "new@example.com");
        await page.fill("input[placeholder=Password]", "pw");
      },
      go: "text=Create Account",
    },
  ] as const;

  it.each(ways)("$name shows each failure verbatim, keeps the fields and stores nothing", async (way) => {
    const page = await auth().open(way.route);
    await page.waitForSelector(".account-form");
    await way.fill(page);
    for (const [, behaviour, text] of failing) {
      auth().rest.setSwitch(way.endpoint as Endpoint, behaviour);
      const before = requests(way.endpoint as Endpoint).length;
      await page.click(way.go);
      await expect.poll(() => requests(way.endpoint as Endpoint).length).toBeGreaterThan(before);
      const want = text === null ? way.fallback : text === "exception" ? way.exception : text;
      await page.waitForFunction(
        (t) => document.querySelector(".form-error__text")?.textContent === t && !document.querySelector(".spinner, .spinner-outline"),
        want,
      );
      // (The browser itself may retry a request whose connection was dropped.)
      expect(requests(way.endpoint as Endpoint).length).toBeGreaterThan(before);
      expect(await fragment(page)).toBe(`#${way.route}`);
    }
    if (way.route === "/login") await screenshot(page, "auth-login-error");
    const fields = await page.locator("input").evaluateAll((els) => els.map((e) => (e as HTMLInputElement).value));
    expect(fields.every((v) => v !== "") || way.name === "one-click registration").toBe(true);
    const native = await nativeStorage(page);
    expect(native.secrets).toEqual({});
    // The next attempt clears the line and, against a working service, signs in.
    auth().rest.setSwitch(way.endpoint as Endpoint, null);
    await page.click(way.go);
    await page.waitForFunction(() => location.hash.startsWith("#/dashboard"));
  });

  it.each([
    ["an empty e-mail", "", "pw"],
    ["a text that is no e-mail address", "not-an-address", "pw"],
    ["an empty password", "user@example.com", ""],
  ])("login with %s sends nothing", async (_, email, password) => {
    const page = await auth().open("/login");
    await page.waitForSelector(".account-form");
    await page.fill("input[placeholder=Email]", email);
    await page.fill("input[placeholder=Password]", password);
    await page.click("button[type=submit]");
    await page.waitForTimeout(200);
    // Only the sign-in endpoints count: a page of an earlier test may still be
    // finishing its own server-list request when this one starts.
    expect(auth().rest.log.filter((r) => r.path.startsWith("/logincontroller/"))).toEqual([]);
    expect(await page.locator(".form-error").count()).toBe(0);
  });

  it("a login the keyring takes but does not give back ends the sign-in and says why", async () => {
    const page = await auth().open("/login", {
      // A refusal that says nothing of a lock: one that did would mean a login
      // is already stored there, and the sign-in would not be made at all.
      failing: { "read_secret bearer_token": "The desktop's secret store is not reachable: the read was refused" },
    });
    await page.fill("input[placeholder=Email]", "user@example.com");
    await page.fill("input[placeholder=Password]", "pw");
    await page.click("button[type=submit]");
    await page.getByText("The login was stored, but the system's keyring does not give it back. Unlock the keyring, then log in again.").waitFor();
    expect(await page.locator("button[type=submit]").isDisabled()).toBe(false);
    expect(await page.locator("button[type=submit]").textContent()).toBe("Log In");
    expect(await fragment(page)).toBe("#/login");
    expect((await doubleState(page)).secrets.bearer_token).toBe(account.token);
  });

  it("an account number of blanks passes the required check and is sent empty", async () => {
    const page = await auth().open("/login-account");
    await page.waitForSelector(".account-form");
    await page.fill("input", "   ");
    auth().rest.setSwitch("/logincontroller/login/withaccountnumber", { kind: "json", body: { response_code: 404 } });
    await page.click("button[type=submit]");
    await page.waitForSelector("text=Login failed. Please check your account number.");
    expect(requests("/logincontroller/login/withaccountnumber").map((r) => r.body)).toEqual([{ account_number: "" }]);
  });

  it("a signed-in user who opens the login screen never sees the form", async () => {
    const page = await auth().open("/login", { secrets: { bearer_token: "tok" } });
    await waitForFragment(page, "#/dashboard");
    expect(await page.locator(".account-form").count()).toBe(0);
  });
});
