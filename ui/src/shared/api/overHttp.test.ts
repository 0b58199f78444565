// @vitest-environment node
// The REST client against the account service double over real HTTP on
// 127.0.0.1: every switch of the double as the client sees it.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { start, servers, loginReply, homeReply, type RestDouble } from "../../../tests/doubles/rest";
import { createApiClient, paths } from "./client";
import { serviceUnavailableReply } from "./types";

let double: RestDouble;
let clearAuth: ReturnType<typeof vi.fn<() => Promise<boolean>>>;
const client = (timeoutMs?: number) =>
  createApiClient({ baseUrl: double.url, getBearerToken: async () => "tok", clearAuth, timeoutMs });

beforeAll(async () => {
  double = await start(0);
});
afterAll(async () => {
  await double.close();
});
beforeEach(() => {
  double.reset();
  clearAuth = vi.fn(async () => true);
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("account calls", () => {
  it("the default service signs in, and the request is logged", async () => {
    expect(await client().loginWithEmail("user@example.com", "pw")).toEqual(loginReply);
    expect(double.log).toMatchObject([
      { method: "POST", path: paths.login, body: { username: "user@example.com", password: "pw" } },
    ]);
    expect(double.log[0]!.headers["content-type"]).toBe("application/json");
    expect(double.log[0]!.headers.authorization).toBeUndefined();
  });

  it.each([
    ["a status with a JSON body", { kind: "json", status: 400, body: { response_code: 400, response_message: "Invalid credentials" } }, { response_code: 400, response_message: "Invalid credentials" }],
    ["an HTML body", { kind: "html", status: 502 }, serviceUnavailableReply],
    ["a literal null", { kind: "null" }, null],
    ["a dropped socket", { kind: "drop" }, serviceUnavailableReply],
    ["a delay, then the reply", { kind: "json", body: { response_code: 200 }, delayMs: 150 }, { response_code: 200 }],
  ] as const)("%s", async (_, behaviour, want) => {
    double.setSwitch(paths.login, behaviour);
    const t0 = Date.now();
    expect(await client().loginWithEmail("a", "b")).toEqual(want);
    if ("delayMs" in behaviour) expect(Date.now() - t0).toBeGreaterThanOrEqual(140);
  });

  it("a reply later than the time limit is a failed request", async () => {
    double.setSwitch(paths.loginWithAccountNumber, { kind: "json", body: { response_code: 200 }, delayMs: 2_000 });
    const t0 = Date.now();
    expect(await client(200).loginWithAccountNumber("1234")).toEqual(serviceUnavailableReply);
    expect(Date.now() - t0).toBeLessThan(1_500);
  });
});

describe("data calls", () => {
  it.each([
    ["as the status", "status"],
    ["as response_code", "response_code"],
  ] as const)("a 401 %s from home signs out", async (_, via) => {
    double.setSwitch(paths.home, { kind: "unauthorized", via });
    expect(await client().fetchHomeData()).toBeNull();
    expect(clearAuth).toHaveBeenCalledTimes(1);
  });

  it("home carries the token and the empty body", async () => {
    expect(await client().fetchHomeData()).toEqual(homeReply);
    expect(double.log[0]).toMatchObject({ method: "POST", path: paths.home, body: {} });
    expect(double.log[0]!.headers.authorization).toBe("Bearer tok");
  });

  it("the server list is asked for once within five minutes", async () => {
    const c = client();
    expect(await c.fetchServerList()).toEqual(servers);
    await c.fetchServerList();
    expect(double.log.map((r) => `${r.method} ${r.path}`)).toEqual([`GET ${paths.serverList}`]);
  });

  it("a server-list 401 signs out; an HTML page does not", async () => {
    double.setSwitch(paths.serverList, { kind: "unauthorized", via: "status" });
    expect(await client().fetchServerList()).toBeNull();
    expect(clearAuth).toHaveBeenCalledTimes(1);
    double.setSwitch(paths.serverList, { kind: "html", status: 200 });
    expect(await client().fetchServerList()).toBeNull();
    expect(clearAuth).toHaveBeenCalledTimes(1);
  });

  it("without a token the double rejects the data calls", async () => {
    const res = await fetch(double.url + paths.serverList);
    expect(res.status).toBe(401);
  });
});

describe("CORS", () => {
  it("answers a preflight from the page's origin like a public API", async () => {
    const res = await fetch(double.url + paths.home, {
      method: "OPTIONS",
      headers: {
        Origin: "qvpn://app",
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "authorization,content-type",
      },
    });
    expect(res.status).toBe(204);
    expect(res.headers.get("access-control-allow-origin")).toBe("*");
    expect(res.headers.get("access-control-allow-methods")).toContain("POST");
    expect(res.headers.get("access-control-allow-headers")?.toLowerCase().split(/,\s*/)).toEqual(
      expect.arrayContaining(["authorization", "content-type"]),
    );
    expect(double.log[0]).toMatchObject({ method: "OPTIONS", path: paths.home });
  });

  it.each([
    ["a JSON reply", { kind: "json", status: 500, body: { response_code: 500 } }],
    ["an HTML reply", { kind: "html" }],
    ["a rejected token", { kind: "unauthorized", via: "status" }],
  ] as const)("%s carries the allow-origin header", async (_, behaviour) => {
    double.setSwitch(paths.login, behaviour);
    const res = await fetch(double.url + paths.login, { method: "POST", headers: { Origin: "qvpn://app" }, body: "{}" });
    expect(res.headers.get("access-control-allow-origin")).toBe("*");
  });
});
