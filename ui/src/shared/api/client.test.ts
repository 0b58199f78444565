import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createApiClient, paths, REQUEST_TIMEOUT_MS } from "./client";
import { serviceUnavailableReply } from "./types";

const BASE = "https://api.example.com/api/v1";

type Answer =
  | { status?: number; statusText?: string; body: string }
  | { reject: unknown }
  | "never"
  | ((init: RequestInit) => Promise<Response>);

function stub(...answers: Answer[]) {
  const queue = [...answers];
  return vi.fn(async (_url: string | URL | Request, init: RequestInit = {}): Promise<Response> => {
    const a = queue.length > 1 ? queue.shift()! : queue[0]!;
    if (a === "never") {
      // Like a real request, it gives up only when aborted.
      return new Promise((_, reject) => init.signal?.addEventListener("abort", () => reject(init.signal!.reason)));
    }
    if (typeof a === "function") return a(init);
    if ("reject" in a) throw a.reject;
    return new Response(a.body, { status: a.status ?? 200, statusText: a.statusText ?? "" });
  });
}

function client(fetch: ReturnType<typeof stub>, token: string | null = "tok") {
  const clearAuth = vi.fn(async () => true);
  const c = createApiClient({ baseUrl: BASE, fetch, getBearerToken: async () => token, clearAuth });
  return { c, clearAuth };
}

const json = (v: unknown, status = 200) => ({ status, body: JSON.stringify(v) });
const html = (status = 502) => ({ status, statusText: "Bad Gateway", body: "<html><body>Bad gateway</body></html>" });

let errors: unknown[][];
beforeEach(() => {
  errors = [];
  vi.spyOn(console, "error").mockImplementation((...a: unknown[]) => void errors.push(a));
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

type AccountOp = [string, (c: ReturnType<typeof createApiClient>) => Promise<unknown>, string, unknown, string];
const accountOps: AccountOp[] = [
  ["loginWithEmail", (c) => c.loginWithEmail("a@b.example", "pw"), paths.login, { username: "a@b.example", password: "pw" }, "Error during login"],
  ["registerWithEmail", (c) => c.registerWithEmail("a@b.example", "pw"), paths.register, { username: "a@b.example", password: "pw" }, "Error during registration"],
  ["registerWithAccountNumber", (c) => c.registerWithAccountNumber(), paths.registerWithAccountNumber, {}, "Error during anonymous registration"],
  ["loginWithAccountNumber", (c) => c.loginWithAccountNumber("1234567812345678"), paths.loginWithAccountNumber, { account_number: "1234567812345678" }, "Error during account number login"],
  ["sendResetCode", (c) => c.sendResetCode("a@b.example"), paths.forgotPassword, { email: "a@b.example" }, "Error sending password reset code"],
  ["verifyResetCode", (c) => c.verifyResetCode("a@b.example", "12345678"), paths.verifyCode, { email: "a@b.example", confirmation_code: "12345678" }, "Error verifying password reset code"],
  ["updatePassword", (c) => c.updatePassword("a@b.example", "12345678", "newpw"), paths.updatePassword, { email: "a@b.example", confirmation_code: "12345678", new_password: "newpw" }, "Error updating password"],
];

describe("account calls", () => {
  it.each(accountOps)("%s posts its body as JSON, without a token", async (_, call, path, body) => {
    const f = stub(json({ response_code: 200 }));
    const { c } = client(f);
    expect(await call(c)).toEqual({ response_code: 200 });
    const [url, init] = f.mock.calls[0]!;
    expect(url).toBe(BASE + path);
    expect(init).toMatchObject({ method: "POST", headers: { "Content-Type": "application/json" } });
    expect((init!.headers as Record<string, string>).Authorization).toBeUndefined();
    expect(JSON.parse(init!.body as string)).toEqual(body);
  });

  const replies: [string, Answer, unknown, string | null][] = [
    ["a 400 with a JSON body is returned unchanged", json({ response_code: 400, response_message: "Wrong password" }, 400), { response_code: 400, response_message: "Wrong password" }, null],
    ["a 500 with a JSON body is returned unchanged", json({ response_code: 200, token: "t" }, 500), { response_code: 200, token: "t" }, null],
    ["a literal null is null", { body: "null" }, null, null],
    ["an HTML page gives the fixed reply", html(), serviceUnavailableReply, "Failed to parse response as JSON:"],
    ["an empty body gives the fixed reply", { body: "" }, serviceUnavailableReply, "Failed to parse response as JSON:"],
    ["a refused connection gives the fixed reply", { reject: new TypeError("fetch failed") }, serviceUnavailableReply, "context"],
  ];
  for (const [what, answer, want, logged] of replies) {
    it.each(accountOps)(`${what} (%s)`, async (_, call, _p, _b, context) => {
      const { c } = client(stub(answer));
      expect(await call(c)).toEqual(want);
      if (logged === null) expect(errors).toEqual([]);
      else expect(errors[0]![0]).toBe(logged === "context" ? `${context}:` : logged);
    });
  }

  it("hands every caller its own copy of the fixed reply", async () => {
    const { c } = client(stub({ reject: new TypeError("fetch failed") }));
    const a = (await c.loginWithEmail("a", "b"))!;
    a.response_message = "changed";
    expect(await c.loginWithEmail("a", "b")).toEqual(serviceUnavailableReply);
  });

  it.each(accountOps)("no answer within 30 s is a failed request (%s)", async (_, call, _p, _b, context) => {
    vi.useFakeTimers();
    const { c } = client(stub("never"));
    let result: unknown = "pending";
    void call(c).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS - 1);
    expect(result).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(result).toEqual(serviceUnavailableReply);
    expect(errors[0]![0]).toBe(`${context}:`);
  });

  it("a body that stalls past 30 s counts as no answer", async () => {
    vi.useFakeTimers();
    const stalled = stub(async (init) => {
      const body = new ReadableStream({
        start(ctl) {
          ctl.enqueue(new TextEncoder().encode('{"response_code":'));
          init.signal?.addEventListener("abort", () => ctl.error(init.signal!.reason));
        },
      });
      return new Response(body, { status: 200 });
    });
    const { c } = client(stalled);
    let result: unknown = "pending";
    void c.loginWithEmail("a", "b").then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(result).toEqual(serviceUnavailableReply);
  });
});

describe("fetchHomeData", () => {
  const home = { response_code: 200, user: { email: "a@b.example" }, subscription: { days_remaining: 12, expired: false, expires_at: "2027-01-01" } };
  const cases: [string, Answer, unknown, boolean, string | null][] = [
    ["the home data", json(home), home, false, null],
    ["response_code 500 without a subscription, unchanged", json({ response_code: 500 }), { response_code: 500 }, false, null],
    ["HTTP 404 with JSON is taken as home data", json({ response_code: 404 }, 404), { response_code: 404 }, false, null],
    ["a literal null", { body: "null" }, null, false, null],
    ["HTTP 401 with JSON signs out", json({ response_code: 200 }, 401), null, true, "Authentication failed: token expired or invalid"],
    ["response_code 401 under HTTP 200 signs out", json({ response_code: 401 }), null, true, "Authentication failed: token expired or invalid"],
    ["HTTP 401 with HTML signs out", html(401), null, true, "Failed to parse response as JSON:"],
    ["HTTP 502 with HTML", html(502), null, false, "Failed to parse response as JSON:"],
    ["a refused connection", { reject: new TypeError("fetch failed") }, null, false, "Error fetching home data:"],
  ];
  it.each(cases)("%s", async (_, answer, want, signedOut, logged) => {
    const f = stub(answer);
    const { c, clearAuth } = client(f);
    expect(await c.fetchHomeData()).toEqual(want);
    expect(clearAuth).toHaveBeenCalledTimes(signedOut ? 1 : 0);
    if (logged) expect(errors[0]![0]).toBe(logged);
    const [url, init] = f.mock.calls[0]!;
    expect(url).toBe(BASE + paths.home);
    expect(init).toMatchObject({
      method: "POST",
      body: "{}",
      headers: { "Content-Type": "application/json", Authorization: "Bearer tok" },
    });
  });

  it("a 401 whose sign-out the keyring refuses tells the user, once per rejected token", async () => {
    let token = "tok";
    const clearAuth = vi.fn(async () => false);
    const signOutKept = vi.fn();
    const f = stub(json({ response_code: 401 }, 401));
    const c = createApiClient({ baseUrl: BASE, fetch: f, getBearerToken: async () => token, clearAuth, signOutKept });
    expect(await c.fetchHomeData()).toBeNull();
    expect(signOutKept).toHaveBeenCalledTimes(1);
    expect(errors.map((e) => e[0])).toEqual(["Authentication failed: token expired or invalid", "Signing out failed: the login is still stored"]);
    // The poll asks again with the same kept login: nothing more to tell.
    await c.fetchHomeData();
    await c.fetchServerList();
    expect(clearAuth).toHaveBeenCalledTimes(3);
    expect(signOutKept).toHaveBeenCalledTimes(1);
    token = "tok-2";
    await c.fetchHomeData();
    expect(signOutKept).toHaveBeenCalledTimes(2);
  });

  it("a 401 whose sign-out succeeds tells the user nothing", async () => {
    const signOutKept = vi.fn();
    const c = createApiClient({
      baseUrl: BASE,
      fetch: stub(json({ response_code: 401 }, 401)),
      getBearerToken: async () => "tok",
      clearAuth: async () => true,
      signOutKept,
    });
    await c.fetchHomeData();
    expect(signOutKept).not.toHaveBeenCalled();
  });

  it("asks nothing without a token", async () => {
    const f = stub(json(home));
    const { c } = client(f, null);
    expect(await c.fetchHomeData()).toBeNull();
    expect(f).not.toHaveBeenCalled();
    expect(errors[0]![0]).toBe("No bearer token found in storage");
  });

  it("no answer within 30 s gives none and keeps the sign-in", async () => {
    vi.useFakeTimers();
    const { c, clearAuth } = client(stub("never"));
    const pending = c.fetchHomeData();
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    expect(await pending).toBeNull();
    expect(clearAuth).not.toHaveBeenCalled();
    expect(errors[0]![0]).toBe("Error fetching home data:");
  });
});

describe("fetchServerList", () => {
  const servers = [
    { id: "1", name: "Germany – Berlin", country: "DE", config_url: "https://p.example.net/de.ovpn", protocols: ["udp"] },
    { id: "2", name: "France – Paris", country: "FR", config_url: "" },
  ];

  beforeEach(() => {
    vi.useFakeTimers({ now: 1_000_000_000_000 });
  });

  it("asks once within five minutes and hands out the same frozen list", async () => {
    const f = stub(json(servers));
    const { c } = client(f);
    const a = await c.fetchServerList();
    const b = await c.fetchServerList();
    expect(a).toEqual(servers);
    expect(b).toBe(a);
    expect(f).toHaveBeenCalledTimes(1);
    expect(f.mock.calls[0]![1]).toMatchObject({ method: "GET", headers: { Authorization: "Bearer tok" } });
    expect(() => (a as unknown as { id: string }[]).push({ id: "x" })).toThrow(TypeError);
    expect(() => ((a![0] as { name: string }).name = "x")).toThrow(TypeError);
    expect(() => ((a![0]!.protocols as string[])[0] = "tcp")).toThrow(TypeError);
  });

  it("two calls at once make one request and get the same list; a forced one asks anew", async () => {
    const f = stub(json(servers));
    const { c } = client(f);
    const [a, b] = await Promise.all([c.fetchServerList(), c.fetchServerList()]);
    expect(f).toHaveBeenCalledTimes(1);
    expect(b).toBe(a);
    await Promise.all([c.fetchServerList(true), c.fetchServerList(true)]);
    expect(f).toHaveBeenCalledTimes(3);
  });

  it("a failed request shared by two callers gives both none, and the next call asks again", async () => {
    const f = stub(html(), json(servers));
    const { c } = client(f);
    expect(await Promise.all([c.fetchServerList(), c.fetchServerList()])).toEqual([null, null]);
    expect(await c.fetchServerList()).toEqual(servers);
    expect(f).toHaveBeenCalledTimes(2);
  });

  it("times the five minutes from when the reply was decoded", async () => {
    const slow = stub(async () => {
      vi.setSystemTime(Date.now() + 10_000); // the body takes ten seconds to arrive
      return new Response(JSON.stringify(servers));
    }, json(servers));
    const { c } = client(slow);
    const t0 = Date.now();
    await c.fetchServerList();
    vi.setSystemTime(t0 + 10_000 + 299_999);
    await c.fetchServerList();
    expect(slow).toHaveBeenCalledTimes(1);
    vi.setSystemTime(t0 + 10_000 + 300_000);
    await c.fetchServerList();
    expect(slow).toHaveBeenCalledTimes(2);
  });

  it("force asks again", async () => {
    const f = stub(json(servers));
    const { c } = client(f);
    await c.fetchServerList();
    await c.fetchServerList(true);
    expect(f).toHaveBeenCalledTimes(2);
  });

  const failures: [string, Answer, boolean, string][] = [
    ["HTTP 500", { status: 500, statusText: "Internal Server Error", body: "{}" }, false, "Server list API request failed: 500 Internal Server Error"],
    ["HTTP 401", json({ response_code: 401 }, 401), true, "Authentication failed: token expired or invalid"],
    ["an HTML page under 200", html(200), false, "Error fetching server list:"],
    ["a literal null", { body: "null" }, false, "Error fetching server list:"],
    ["a response_code 401 body under 200 is not read as a token rejection", json({ response_code: 401 }), false, "Error fetching server list:"],
    ["a refused connection", { reject: new TypeError("fetch failed") }, false, "Error fetching server list:"],
    ["no answer within 30 s", "never", false, "Error fetching server list:"],
  ];
  it.each(failures)("%s gives none and leaves the remembered list as it was", async (_, answer, signedOut, logged) => {
    const f = stub(json(servers), answer, json([]));
    const { c, clearAuth } = client(f);
    const first = await c.fetchServerList();
    vi.setSystemTime(Date.now() + 10_000);
    const failed = c.fetchServerList(true);
    await vi.advanceTimersByTimeAsync(REQUEST_TIMEOUT_MS);
    vi.setSystemTime(Date.now() - REQUEST_TIMEOUT_MS);
    expect(await failed).toBeNull();
    expect(errors.at(-1)![0]).toBe(logged);
    expect(clearAuth).toHaveBeenCalledTimes(signedOut ? 1 : 0);
    expect(await c.fetchServerList()).toBe(first);
    expect(f).toHaveBeenCalledTimes(2);
  });

  it("asks nothing without a token", async () => {
    const f = stub(json(servers));
    const { c } = client(f, null);
    expect(await c.fetchServerList()).toBeNull();
    expect(f).not.toHaveBeenCalled();
    expect(errors[0]![0]).toBe("No bearer token found in storage");
  });
});

describe("a rejection that lands after a sign-in change", () => {
  // The stored token changes under the client; each request is answered by hand.
  function changingLogin() {
    const login = { token: "old" as string | null };
    const answers: ((r: Response) => void)[] = [];
    const sentWith: string[] = [];
    const f = vi.fn(
      (_url: string | URL | Request, init: RequestInit = {}) =>
        new Promise<Response>((resolve) => {
          sentWith.push((init.headers as Record<string, string>).Authorization);
          answers.push(resolve);
        }),
    );
    const clearAuth = vi.fn(async () => {
      login.token = null;
      return true;
    });
    const c = createApiClient({ baseUrl: BASE, fetch: f, getBearerToken: async () => login.token, clearAuth });
    const settle = async () => {
      for (let i = 0; i < 20; i++) await Promise.resolve();
    };
    return { c, login, answers, sentWith, clearAuth, settle };
  }
  const rejected = () => new Response(JSON.stringify({ response_code: 401 }), { status: 401 });

  it.each([
    ["the server list", (c: ReturnType<typeof createApiClient>) => c.fetchServerList()],
    ["the home data", (c: ReturnType<typeof createApiClient>) => c.fetchHomeData()],
  ])("%s: a 401 for the old token leaves the new sign-in alone", async (_, call) => {
    const { c, login, answers, clearAuth, settle } = changingLogin();
    const old = call(c);
    await settle();
    login.token = "new"; // signed out meanwhile, and in again
    answers[0]!(rejected());
    expect(await old).toBeNull();
    expect(clearAuth).not.toHaveBeenCalled();
    expect(login.token).toBe("new");
  });

  it("a server-list request in flight is shared only by calls with its token", async () => {
    const { c, login, answers, sentWith, clearAuth, settle } = changingLogin();
    const old = c.fetchServerList();
    await settle();
    login.token = "new";
    const fresh = c.fetchServerList();
    await settle();
    expect(sentWith).toEqual(["Bearer old", "Bearer new"]);
    answers[0]!(rejected());
    answers[1]!(new Response(JSON.stringify([{ id: "1", name: "A – B", country: "de", config_url: "u" }])));
    expect(await old).toBeNull();
    expect(await fresh).toHaveLength(1);
    expect(clearAuth).not.toHaveBeenCalled();
  });

  it("a 401 for the token still stored signs out", async () => {
    const { c, answers, clearAuth, settle } = changingLogin();
    const pending = c.fetchServerList();
    await settle();
    answers[0]!(rejected());
    expect(await pending).toBeNull();
    expect(clearAuth).toHaveBeenCalledTimes(1);
  });
});
