import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeBridge";

vi.mock("../bridge", async () => (await import("../testing/fakeBridge")).fakeBridgeModule);

// The layer keeps per-page state (the store-file open, secrets held in
// memory): each case starts a fresh page; `reload` starts the next one.
async function page() {
  vi.resetModules();
  return await import("./index");
}

function events(name: string): { count: number } {
  const seen = { count: 0 };
  window.addEventListener(name, () => seen.count++);
  return seen;
}

function local(): Record<string, string> {
  return Object.fromEntries(Object.entries(localStorage));
}

const creds = { username: "vpnuser", password: "vpnpass" };

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  vi.restoreAllMocks();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("store file", () => {
  it("is opened once per page, and a failed open is remembered", async () => {
    fake.failStore.add("load");
    localStorage.setItem("quelmar_vpn_device_name", "laptop");
    const s = await page();
    expect(await s.getAutoConnect()).toBe(true);
    expect(await s.getDeviceName()).toBe("laptop");
    await s.setAutoConnect(false);
    expect(fake.calls.filter((c) => c.startsWith("store."))).toEqual(["store.load .quelmar-vpn.dat"]);
    expect(localStorage.getItem("quelmar_vpn_auto_connect")).toBe("false");
  });

  it("makes no native call outside the program's window", async () => {
    fake.inShell = false;
    localStorage.setItem("quelmar_vpn_bearer_token", "tok");
    const s = await page();
    await s.getAutoConnect();
    await s.getBearerToken();
    await s.saveAuth("t", "d", creds, "1234");
    await s.saveSelectedServer("Germany – Berlin", "https://p/de.ovpn");
    await s.getSelectedServer();
    await s.clearAuth();
    expect(fake.calls).toEqual([]);
  });
});

describe("auto-connect", () => {
  it("is written as on at the first start in the program's window", async () => {
    const s = await page();
    expect(await s.getAutoConnect()).toBe(true);
    expect(fake.file.get("auto_connect")).toBe(true);
    expect(fake.calls).toEqual(["store.load .quelmar-vpn.dat", "store.get auto_connect", "store.set auto_connect", "store.save"]);
  });

  it.each([
    [false, false],
    [0, false],
    ["", false],
    [true, true],
    [1, true],
    ["no", true],
    ["false", true],
    [{}, true],
    [null, true],
  ])("stored %j reads as %s", async (stored, want) => {
    fake.file.set("auto_connect", stored);
    const s = await page();
    expect(await s.getAutoConnect()).toBe(want);
    if (stored === null) expect(fake.file.get("auto_connect")).toBe(true);
  });

  it.each([
    [null, true],
    ["  YES ", true],
    ["No", false],
    [" false", false],
    ["0", false],
    ["1", true],
    ["TRUE", true],
    ["off", true],
    ["", true],
  ])("browser storage %j reads as %s", async (stored, want) => {
    fake.failStore.add("get");
    if (stored !== null) localStorage.setItem("quelmar_vpn_auto_connect", stored);
    const s = await page();
    expect(await s.getAutoConnect()).toBe(want);
  });

  it("falls back to browser storage when the save fails", async () => {
    fake.failStore.add("save");
    const s = await page();
    await s.setAutoConnect(false);
    expect(localStorage.getItem("quelmar_vpn_auto_connect")).toBe("false");
    fake.failStore.clear();
    await s.setAutoConnect(true);
    expect(fake.file.get("auto_connect")).toBe(true);
  });

  it.each([
    ["asked after the sign-out", false],
    ["asked before it and answered after it", true],
  ])("a read %s writes no default back, and the next sign-in lifts that", async (_, held) => {
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "42");
    let release = () => {};
    if (held) fake.storeGetHeld.set("auto_connect", new Promise<void>((r) => (release = r)));
    const early = held ? s.getAutoConnect() : null;
    await s.clearAuth();
    release();
    expect(await (early ?? s.getAutoConnect())).toBe(true);
    expect(fake.file.has("auto_connect")).toBe(false);
    expect(await s.getAutoConnect()).toBe(true);
    expect(fake.file.has("auto_connect")).toBe(false);

    await s.saveAuth("tok2", "laptop", creds);
    expect(await s.getAutoConnect()).toBe(true);
    expect(fake.file.get("auto_connect")).toBe(true);
  });

  it("a sign-out that kept the login (a locked keyring) still writes the default", async () => {
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "42");
    fake.failSecret.add("delete");
    expect(await s.clearAuth()).toBe(false);
    expect(await s.getAutoConnect()).toBe(true);
    expect(fake.file.get("auto_connect")).toBe(true);
  });

  it("is on again after signing out", async () => {
    const s = await page();
    await s.setAutoConnect(false);
    localStorage.setItem("quelmar_vpn_auto_connect", "false");
    await s.clearAuth();
    expect(await s.getAutoConnect()).toBe(true);
  });
});

describe("device name", () => {
  it.each([
    ["a name in the store file", { file: "laptop", local: "old" }, "laptop"],
    ["an empty store-file value, without looking further", { file: "", local: "old" }, null],
    ["nothing in the store file, without looking further", { local: "old" }, null],
    ["a failing store file: browser storage", { fail: true, file: "laptop", local: "old" }, "old"],
  ] as const)("%s", async (_, c: { file?: string; local?: string; fail?: boolean }, want) => {
    if (c.file !== undefined) fake.file.set("device_name", c.file);
    if (c.local !== undefined) localStorage.setItem("quelmar_vpn_device_name", c.local);
    if (c.fail) fake.failStore.add("get");
    const s = await page();
    expect(await s.getDeviceName()).toBe(want);
  });
});

describe("reading a secret, each place failing in turn", () => {
  type Case = {
    secret?: string;
    file?: string;
    local?: string;
    fail?: ("read" | "write" | "storeGet")[];
    want: string | null;
    after: { secret?: string; file?: string; local?: string };
  };
  const cases: [string, Case][] = [
    ["the secret store answers first", { secret: "S", file: "F", local: "L", want: "S", after: { secret: "S", file: "F", local: "L" } }],
    ["an empty secret counts as none", { secret: "", file: "F", want: "F", after: { secret: "F" } }],
    ["the store file's legacy copy is moved", { file: "F", local: "L", want: "F", after: { secret: "F" } }],
    ["browser storage's legacy copy is moved", { local: "L", want: "L", after: { secret: "L" } }],
    ["a failing store file: browser storage", { file: "F", local: "L", fail: ["storeGet"], want: "L", after: { secret: "L" } }],
    // The secret store cannot take it: the copy stays where it was found.
    ["unreachable: the store file's copy stays", { file: "F", fail: ["read", "write"], want: "F", after: { file: "F" } }],
    ["unreachable: browser storage's copy stays", { local: "L", fail: ["read", "write"], want: "L", after: { local: "L" } }],
    ["unreachable for writing only: the copy stays", { file: "F", local: "L", fail: ["write"], want: "F", after: { file: "F", local: "L" } }],
    ["nothing anywhere", { want: null, after: {} }],
  ];

  it.each(cases)("%s (token and account number)", async (_, c) => {
    for (const [key, legacy] of [
      ["bearer_token", "quelmar_vpn_bearer_token"],
      ["account_number", "quelmar_vpn_account_number"],
    ] as const) {
      fake.reset();
      localStorage.clear();
      if (c.secret !== undefined) fake.secrets.set(key, c.secret);
      if (c.file !== undefined) fake.file.set(key, c.file);
      if (c.local !== undefined) localStorage.setItem(legacy, c.local);
      if (c.fail?.includes("read")) fake.failSecret.add("read");
      if (c.fail?.includes("write")) fake.failSecret.add("write");
      if (c.fail?.includes("storeGet")) fake.failStore.add("get");
      const s = await page();
      const read = key === "bearer_token" ? s.getBearerToken : s.getAccountNumber;
      expect(await read()).toBe(c.want);
      expect(fake.secrets.get(key)).toBe(c.after.secret ?? (c.secret === "" ? "" : undefined));
      expect(fake.file.get(key)).toBe(c.after.file);
      expect(localStorage.getItem(legacy) ?? undefined).toBe(c.after.local);
      // Held in memory for this page when the secret store did not take it.
      fake.file.delete(key);
      localStorage.removeItem(legacy);
      expect(await read()).toBe(c.want);
    }
  });

  it("a copy left in place by an unreachable secret store moves at a later start", async () => {
    fake.file.set("account_number", "1111 2222");
    fake.failSecret.add("write");
    let s = await page();
    expect(await s.getAccountNumber()).toBe("1111 2222");
    expect(fake.file.get("account_number")).toBe("1111 2222");
    fake.failSecret.clear();
    s = await page();
    expect(await s.getAccountNumber()).toBe("1111 2222");
    expect(fake.secrets.get("account_number")).toBe("1111 2222");
    expect(fake.file.has("account_number")).toBe(false);
    expect(fake.calls.slice(-2)).toEqual(["store.delete account_number", "store.save"]);
  });

  it("the token is returned untrimmed", async () => {
    fake.secrets.set("bearer_token", " tok ");
    const s = await page();
    expect(await s.getBearerToken()).toBe(" tok ");
  });
});

describe("VPN credentials", () => {
  type Where = "secret" | "file" | "local";
  const put = (where: Where, u: string, p: string) => {
    if (where === "secret") {
      fake.secrets.set("quelmar_vpn_username", u);
      fake.secrets.set("quelmar_vpn_password", p);
    } else if (where === "file") {
      fake.file.set("quelmar_vpn_username", u);
      fake.file.set("quelmar_vpn_password", p);
    } else {
      localStorage.setItem("quelmar_vpn_username", u);
      localStorage.setItem("quelmar_vpn_password", p);
    }
  };
  it.each([
    ["the secret store's pair", [["secret", "u1", "p1"], ["file", "u2", "p2"]], { username: "u1", password: "p1" }],
    ["a blank password in the secret store: the store file's pair", [["secret", "u1", "  "], ["file", " u2 ", " p2 "]], { username: "u2", password: "p2" }],
    ["half a pair in the store file: browser storage's pair", [["file", "u2", ""], ["local", "u3", "p3"]], { username: "u3", password: "p3" }],
    ["a blank password everywhere: none", [["secret", "u1", " "], ["local", "u3", ""]], null],
  ] as [string, [Where, string, string][], unknown][])("%s", async (_, places, want) => {
    for (const [w, u, p] of places) put(w, u, p);
    const s = await page();
    expect(await s.getVpnCredentials()).toEqual(want);
  });

  it("moves a legacy pair whole, and only once the secret store took both", async () => {
    put("file", " u2 ", "p2");
    fake.failSecret.add("write");
    let s = await page();
    expect(await s.getVpnCredentials()).toEqual({ username: "u2", password: "p2" });
    expect(fake.file.get("quelmar_vpn_username")).toBe(" u2 ");
    fake.failSecret.clear();
    s = await page();
    expect(await s.getVpnCredentials()).toEqual({ username: "u2", password: "p2" });
    expect(fake.secrets.get("quelmar_vpn_username")).toBe(" u2 ");
    expect(fake.file.has("quelmar_vpn_username") || fake.file.has("quelmar_vpn_password")).toBe(false);
  });

  it("a new pair the secret store took only half of, and whose halves it then would not delete, is read whole", async () => {
    put("secret", "old-user", "old-pass");
    fake.failSecretFor.add("write quelmar_vpn_password");
    fake.failSecret.add("delete");
    const s = await page();
    await s.saveAuth("tok", "laptop", { username: "new-user", password: "new-pass" });
    // The store answers reads: it holds the new name beside the old password.
    expect([fake.secrets.get("quelmar_vpn_username"), fake.secrets.get("quelmar_vpn_password")]).toEqual(["new-user", "old-pass"]);
    expect(await s.getVpnCredentials()).toEqual({ username: "new-user", password: "new-pass" });
  });

  it("stays silent about a failing store file", async () => {
    fake.failStore.add("load");
    const s = await page();
    expect(await s.getVpnCredentials()).toBeNull();
    expect(console.warn).not.toHaveBeenCalled();
  });
});

describe("saveAuth", () => {
  it("writes the secrets only to the secret store and the device name to the store file", async () => {
    fake.file.set("bearer_token", "legacy");
    fake.file.set("account_number", "legacy-acc");
    localStorage.setItem("quelmar_vpn_bearer_token", "legacy");
    localStorage.setItem("quelmar_vpn_account_number", "legacy-acc");
    const changed = events("quelmar:auth-changed");
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "1234 5678");
    expect(Object.fromEntries(fake.secrets)).toEqual({
      bearer_token: "tok",
      account_number: "1234 5678",
      quelmar_vpn_username: "vpnuser",
      quelmar_vpn_password: "vpnpass",
    });
    expect(Object.fromEntries(fake.file)).toEqual({ device_name: "laptop" });
    expect(local()).toEqual({});
    expect(changed.count).toBe(1);
  });

  it("keeps the earlier account number when the reply has none", async () => {
    fake.secrets.set("account_number", "1111");
    fake.file.set("account_number", "legacy");
    localStorage.setItem("quelmar_vpn_account_number", "legacy");
    const s = await page();
    await s.saveAuth("tok", "laptop", creds);
    expect(fake.secrets.get("account_number")).toBe("1111");
    expect(fake.file.get("account_number")).toBe("legacy");
    expect(localStorage.getItem("quelmar_vpn_account_number")).toBe("legacy");
    expect(await s.getAccountNumber()).toBe("1111");
  });

  it("holds the secrets in memory when the secret store is unreachable, never in a file", async () => {
    fake.failSecret.add("write");
    fake.failSecret.add("read");
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "42");
    expect(fake.secrets.size).toBe(0);
    expect(Object.keys(Object.fromEntries(fake.file))).toEqual(["device_name"]);
    expect(local()).toEqual({});
    expect(await s.getBearerToken()).toBe("tok");
    expect(await s.getAccountNumber()).toBe("42");
    expect(await s.getVpnCredentials()).toEqual(creds);
  });

  it("puts the device name in browser storage when the store file fails", async () => {
    fake.failStore.add("save");
    const s = await page();
    await s.saveAuth("tok", "laptop", creds);
    expect(localStorage.getItem("quelmar_vpn_device_name")).toBe("laptop");
  });

  it.each([
    ["no record", undefined],
    ["an empty record", {}],
    ["empty values", { username: "", password: "" }],
    ["a blank password", { username: "vpnuser", password: "  " }],
    ["no user name", { password: "vpnpass" }],
  ])("fails with %s and stores nothing", async (_, record) => {
    const changed = events("quelmar:auth-changed");
    const s = await page();
    await expect(s.saveAuth("tok", "laptop", record as never)).rejects.toThrow();
    expect(fake.calls).toEqual([]);
    expect(changed.count).toBe(0);
  });

  it.each(["quelmar_vpn_username", "quelmar_vpn_password"])(
    "keeps the pair together when only the write of %s fails",
    async (key) => {
      fake.secrets.set("quelmar_vpn_username", "old-user");
      fake.secrets.set("quelmar_vpn_password", "old-pass");
      fake.failSecretFor.add(`write ${key}`);
      const s = await page();
      await s.saveAuth("tok", "laptop", creds);
      expect(await s.getVpnCredentials()).toEqual(creds);
      // No half of the new pair, nor of the old one, stays in the secret store.
      expect(fake.secrets.has("quelmar_vpn_username") || fake.secrets.has("quelmar_vpn_password")).toBe(false);
      expect(fake.secrets.get("bearer_token")).toBe("tok");
    },
  );
});

describe("readers at once", () => {
  it("share one read: a token moved from the store file by one is seen by all", async () => {
    fake.file.set("bearer_token", "legacy-tok");
    fake.secretDelayMs = 30;
    const s = await page();
    const reads = await Promise.all([s.getBearerToken(), s.getBearerToken(), s.getBearerToken()]);
    expect(reads).toEqual(["legacy-tok", "legacy-tok", "legacy-tok"]);
    expect(fake.secrets.get("bearer_token")).toBe("legacy-tok");
    expect(fake.file.has("bearer_token")).toBe(false);
    expect(fake.calls.filter((c) => c === "read_secret bearer_token")).toEqual(["read_secret bearer_token"]);
  });

  it("a read after a sign-in does not get the answer of one started before it", async () => {
    fake.secretDelayMs = 20;
    const s = await page();
    const before = s.getBearerToken();
    await s.saveAuth("tok", "laptop", creds);
    expect(await s.getBearerToken()).toBe("tok");
    await before;
  });
});

describe("clearAuth", () => {
  const all = ["account_number", "bearer_token", "quelmar_vpn_password", "quelmar_vpn_username"];
  const berlin = { name: "Germany – Berlin", configUrl: "https://p/de.ovpn", countryCode: "de", serverId: "7" };
  // A secret counts as gone only when its delete succeeded or a read answered
  // that it is absent; the first one not known gone ends the sign-out, and the
  // token (last) and the user's settings stay with the login.
  it.each([
    ["every delete done", true, [], []],
    ["the secret store refuses every delete (a locked keyring)", false, ["delete"], all],
    ["the secret store cannot be reached at all", false, ["delete", "read"], all],
    ["deletes refused for the account number and the password only", false, ["delete account_number", "delete quelmar_vpn_password"], all],
    ["the password's delete refused only", false, ["delete quelmar_vpn_password"], ["bearer_token", "quelmar_vpn_password"]],
    ["the token's delete refused only", false, ["delete bearer_token"], ["bearer_token"]],
    ["a refused delete whose read cannot answer", false, ["delete quelmar_vpn_username", "read quelmar_vpn_username"], ["bearer_token", "quelmar_vpn_password", "quelmar_vpn_username"]],
  ] as const)("%s: gone is %s", async (_, gone, failing, kept) => {
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "42");
    await s.setAutoConnect(false);
    await s.saveSelectedServer("Germany – Berlin", "https://p/de.ovpn", "DE", 7);
    localStorage.setItem("quelmar_vpn_home_cache_v1", "cached");
    for (const f of failing) (f.includes(" ") ? fake.failSecretFor : fake.failSecret).add(f as never);
    const changed = events("quelmar:auth-changed");
    expect(await s.clearAuth()).toBe(gone);
    // A login kept is no sign-in change to announce.
    expect(changed.count).toBe(gone ? 1 : 0);
    expect([...fake.secrets.keys()].sort()).toEqual(kept);
    fake.failSecret.clear();
    fake.failSecretFor.clear();
    expect(await s.getBearerToken()).toBe(gone ? null : "tok");
    // The settings go only with the login; kept, nothing reads or writes them anew.
    expect(Object.fromEntries(fake.file)).toEqual(gone ? {} : { device_name: "laptop", auto_connect: false, selected_server: berlin });
    expect(localStorage.getItem("quelmar_vpn_home_cache_v1")).toBe(gone ? null : "cached");
    expect(await s.getAutoConnect()).toBe(gone);
    expect(fake.file.get("auto_connect")).toBe(gone ? undefined : false);
  });

  it("a secret whose delete is refused but which the secret store does not hold counts as gone", async () => {
    const s = await page();
    await s.saveAuth("tok", "laptop", creds); // an e-mail sign-in: no account number
    fake.failSecretFor.add("delete account_number");
    expect(await s.clearAuth()).toBe(true);
    expect(fake.secrets.size).toBe(0);
  });

  it("secrets held in memory stay when the secret store can neither delete nor read them", async () => {
    fake.failSecret.add("write");
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "42");
    fake.failSecret.add("delete");
    fake.failSecret.add("read");
    expect(await s.clearAuth()).toBe(false);
    expect(await s.getBearerToken()).toBe("tok");
    expect(await s.getAccountNumber()).toBe("42");
  });

  it("removes everything of the sign-in in order; the chosen server's browser copies survive", async () => {
    const s = await page();
    await s.saveAuth("tok", "laptop", creds, "42");
    await s.saveSelectedServer("Germany – Berlin", "https://p/de.ovpn", "DE", 7);
    fake.failStore.add("set"); // the next choice goes to browser storage
    await s.saveSelectedServer("France – Paris", "https://p/fr.ovpn", "fr", 8);
    fake.failStore.clear();
    for (const k of ["quelmar_vpn_home_cache_v1", "quelmar_vpn_auto_connect", "vpn_manual_disabled", "vpn_has_connected_once"])
      localStorage.setItem(k, "x");
    const removed: string[] = [];
    const real = Storage.prototype.removeItem;
    vi.spyOn(Storage.prototype, "removeItem").mockImplementation(function (this: Storage, k: string) {
      removed.push(k);
      real.call(this, k);
    });
    fake.failSecretFor.add("delete quelmar_vpn_username"); // refused, but the read finds none: gone
    fake.secrets.delete("quelmar_vpn_username");
    fake.calls.length = 0;
    const changed = events("quelmar:auth-changed");
    await s.clearAuth();
    expect(removed).toEqual([
      // Each secret's copy of an earlier release goes with the secret, the token last ...
      "quelmar_vpn_account_number",
      "quelmar_vpn_username",
      "quelmar_vpn_password",
      "quelmar_vpn_bearer_token",
      // ... and the settings only once the login is gone.
      "quelmar_vpn_home_cache_v1",
      "quelmar_vpn_device_name",
      "quelmar_vpn_auto_connect",
    ]);
    expect(fake.calls).toEqual([
      "delete_secret account_number",
      "delete_secret quelmar_vpn_username",
      "read_secret quelmar_vpn_username",
      "delete_secret quelmar_vpn_password",
      "delete_secret bearer_token",
      "store.delete bearer_token",
      "store.delete device_name",
      "store.delete account_number",
      "store.delete quelmar_vpn_username",
      "store.delete quelmar_vpn_password",
      "store.delete auto_connect",
      "store.delete selected_server",
      "store.save",
    ]);
    expect(changed.count).toBe(1);
    expect(fake.file.size).toBe(0);
    expect(local()).toEqual({
      quelmar_vpn_selected_server_v1: expect.any(String),
      quelmar_vpn_selected_server_name: "France – Paris",
      quelmar_vpn_selected_server_config_url: "https://p/fr.ovpn",
      vpn_selected_server_id: "8",
      vpn_manual_disabled: "x",
      vpn_has_connected_once: "x",
    });
    expect(await s.getSelectedServer()).toEqual({
      name: "France – Paris",
      configUrl: "https://p/fr.ovpn",
      countryCode: "fr",
      serverId: "8",
    });
  });

  it("forgets the secrets held in memory, and only warns when the store file fails", async () => {
    fake.failSecret.add("write");
    const s = await page();
    await s.saveAuth("tok", "laptop", creds);
    fake.failStore.add("delete");
    const changed = events("quelmar:auth-changed");
    await expect(s.clearAuth()).resolves.toBe(true);
    expect(console.warn).toHaveBeenCalled();
    expect(await s.getBearerToken()).toBeNull();
    expect(await s.getVpnCredentials()).toBeNull();
    expect(changed.count).toBe(1);
  });
});

describe("selected server", () => {
  it.each([
    ["numeric id", ["Germany – Berlin", "https://p/de.ovpn", " DE ", 42], { countryCode: "de", serverId: "42" }, "42"],
    ["no id and no code", ["Germany – Berlin", "https://p/de.ovpn"], { countryCode: null, serverId: null }, ""],
    ["blank code, padded text id", ["Germany – Berlin", "https://p/de.ovpn", "  ", " s-1 "], { countryCode: null, serverId: "s-1" }, "s-1"],
  ] as [string, [string, string, string?, (string | number)?], object, string][])(
    "in the store file: %s",
    async (_, args, fields, localId) => {
      const chosen = events("quelmar:selected-server");
      const s = await page();
      await s.saveSelectedServer(...args);
      const want = { name: args[0], configUrl: args[1], ...fields };
      expect(fake.file.get("selected_server")).toEqual(want);
      expect(localStorage.getItem("vpn_selected_server_id")).toBe(localId);
      expect(localStorage.getItem("quelmar_vpn_selected_server_v1")).toBeNull();
      expect(chosen.count).toBe(1);
      expect(await s.getSelectedServer()).toEqual(want);
    },
  );

  it("goes to browser storage when the store file fails; no id removes the id key", async () => {
    localStorage.setItem("vpn_selected_server_id", "old");
    fake.failStore.add("save");
    const chosen = events("quelmar:selected-server");
    const s = await page();
    await s.saveSelectedServer("Germany – Berlin", "https://p/de.ovpn", "DE");
    expect(local()).toEqual({
      quelmar_vpn_selected_server_v1: JSON.stringify({ name: "Germany – Berlin", configUrl: "https://p/de.ovpn", countryCode: "de", serverId: null }),
      quelmar_vpn_selected_server_name: "Germany – Berlin",
      quelmar_vpn_selected_server_config_url: "https://p/de.ovpn",
    });
    expect(chosen.count).toBe(1);
  });

  it("a browser-storage failure ends the step without the event", async () => {
    fake.inShell = false;
    const chosen = events("quelmar:selected-server");
    let n = 0;
    const real = Storage.prototype.setItem;
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(function (this: Storage, k: string, v: string) {
      if (++n === 2) throw new DOMException("full", "QuotaExceededError");
      real.call(this, k, v);
    });
    const s = await page();
    await expect(s.saveSelectedServer("A – B", "https://p/a.ovpn", null, 1)).resolves.toBeUndefined();
    expect(Object.keys(local())).toEqual(["quelmar_vpn_selected_server_v1"]);
    expect(chosen.count).toBe(0);
  });

  type Place = { file?: unknown; json?: string; name?: string; url?: string; id?: string; failFile?: boolean };
  it.each([
    ["a snake-case record in the store file", { file: { name: "N", config_url: "U", country_code: " DE ", server_id: " 9 " } }, { name: "N", configUrl: "U", countryCode: "de", serverId: "9" }],
    ["camel-case wins over snake-case", { file: { name: "N", configUrl: "U", config_url: "X", countryCode: "at", country_code: "de" } }, { name: "N", configUrl: "U", countryCode: "at", serverId: null }],
    ["a non-text camel field gives way to snake-case", { file: { name: "N", configUrl: 5, config_url: "U", serverId: 3, server_id: "3" } }, { name: "N", configUrl: "U", countryCode: null, serverId: "3" }],
    ["unknown members are ignored", { file: { name: "N", configUrl: "/tmp/p.ovpn", ping_ms: 12, serverId: "1" } }, { name: "N", configUrl: "/tmp/p.ovpn", countryCode: null, serverId: "1" }],
    ["the profile URL beside a prefetched path", { file: { name: "N", configUrl: "/tmp/p.ovpn", profileUrl: " https://p ", serverId: "1" } }, { name: "N", configUrl: "/tmp/p.ovpn", countryCode: null, serverId: "1", profileUrl: "https://p" }],
    ["a blank or non-text profile URL is none", { file: { name: "N", configUrl: "/tmp/p.ovpn", profileUrl: 7 }, json: JSON.stringify({ name: "J", configUrl: "JU", profileUrl: " " }) }, { name: "N", configUrl: "/tmp/p.ovpn", countryCode: null, serverId: null }],
    ["the profile URL in the browser JSON copy", { json: JSON.stringify({ name: "J", configUrl: "/tmp/j.ovpn", profileUrl: "https://j" }) }, { name: "J", configUrl: "/tmp/j.ovpn", countryCode: null, serverId: null, profileUrl: "https://j" }],
    ["an empty name: the browser JSON copy", { file: { name: "", configUrl: "U" }, json: JSON.stringify({ name: "J", config_url: "JU", countryCode: "SE" }) }, { name: "J", configUrl: "JU", countryCode: "se", serverId: null }],
    ["an empty configUrl: the browser JSON copy", { file: { name: "N", configUrl: "" }, json: JSON.stringify({ name: "J", configUrl: "JU" }) }, { name: "J", configUrl: "JU", countryCode: null, serverId: null }],
    ["not an object", { file: "N", name: "S", url: "SU" }, { name: "S", configUrl: "SU", countryCode: null, serverId: null }],
    ["a damaged JSON copy: the single keys", { json: "{oops", name: "S", url: "SU", id: "  12 " }, { name: "S", configUrl: "SU", countryCode: null, serverId: "12" }],
    ["a blank id key gives null", { name: "S", url: "SU", id: "  " }, { name: "S", configUrl: "SU", countryCode: null, serverId: null }],
    ["a failing store file: browser storage", { failFile: true, file: { name: "N", configUrl: "U" }, name: "S", url: "SU" }, { name: "S", configUrl: "SU", countryCode: null, serverId: null }],
    ["a name without URL: none", { name: "S" }, null],
    ["nothing: none", {}, null],
  ] as [string, Place, unknown][])("reads %s", async (_, p, want) => {
    if (p.file !== undefined) fake.file.set("selected_server", p.file as never);
    if (p.json !== undefined) localStorage.setItem("quelmar_vpn_selected_server_v1", p.json);
    if (p.name !== undefined) localStorage.setItem("quelmar_vpn_selected_server_name", p.name);
    if (p.url !== undefined) localStorage.setItem("quelmar_vpn_selected_server_config_url", p.url);
    if (p.id !== undefined) localStorage.setItem("vpn_selected_server_id", p.id);
    if (p.failFile) fake.failStore.add("get");
    const s = await page();
    expect(await s.getSelectedServer()).toEqual(want);
  });
});

describe("browser storage that throws", () => {
  it("reads as absent and skips writes", async () => {
    fake.inShell = false;
    for (const m of ["getItem", "setItem", "removeItem"] as const)
      vi.spyOn(Storage.prototype, m).mockImplementation(() => {
        throw new DOMException("denied", "SecurityError");
      });
    const s = await page();
    expect(await s.getAutoConnect()).toBe(true);
    await expect(s.setAutoConnect(false)).resolves.toBeUndefined();
    await expect(s.saveAuth("tok", "d", creds)).resolves.toBeUndefined();
    expect(await s.getBearerToken()).toBe("tok");
    expect(await s.getSelectedServer()).toBeNull();
    await expect(s.clearAuth()).resolves.toBe(true);
    expect(await s.getBearerToken()).toBeNull();
  });
});
