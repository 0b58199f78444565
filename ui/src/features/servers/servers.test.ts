import { describe, expect, it } from "vitest";
import type { ServerEntry } from "../../shared/api";
import { countrySearch, groupServersByCountry, initialGroup, isSelected, pickFastest } from "./grouping";
import { errorText } from "../../shared/errorText";
import { KILL_SWITCH_REFUSAL, resolveServerConfig, type ProfileCommands } from "../../shared/profileSource";
import { SERVERS_CACHE_MAX_AGE_MS, cacheNeedsWrite, parseFreshCache, sameServerList } from "./serverCache";

const s = (id: string, name: string, country = "", config_url = `https://p/${id}.ovpn`): ServerEntry => ({ id, name, country, config_url });

const list = [
  s("1", "Germany – Berlin", "DE"),
  s("2", "Switzerland – Zurich", "CH"),
  s("3", "Germany – Munich", "DE"),
  s("4", "Austria – Vienna", "AT"),
  s("5", "Germany – Berlin", "DE", ""),
];

const shape = (servers: ServerEntry[]) =>
  groupServersByCountry(servers).map((g) => [g.id, g.name, g.countryCode, g.cities.map((c) => [c.name, c.servers.map((x) => x.id)])]);

describe("grouping by country and city", () => {
  it.each([
    ["two cities of one country, groups sorted by name", list, [
      ["austria", "Austria", "AT", [["Vienna", ["4"]]]],
      ["germany", "Germany", "DE", [["Berlin", ["1", "5"]], ["Munich", ["3"]]]],
      ["switzerland", "Switzerland", "CH", [["Zurich", ["2"]]]],
    ]],
    ["a hyphen is no dash: the whole name, city Unknown", [s("1", "Germany - Berlin", "DE")], [
      ["germany---berlin", "Germany - Berlin", "DE", [["Unknown", ["1"]]]],
    ]],
    ["two dashes: only the part between them is the city", [s("1", "Germany – Berlin – Mitte", "DE")], [
      ["germany", "Germany", "DE", [["Berlin", ["1"]]]],
    ]],
    ["an empty country part falls back to the code", [s("1", " – Oslo", "NO")], [["no", "NO", "NO", [["Oslo", ["1"]]]]]],
    ["white space runs in the id", [s("1", "United  States – New York", "US")], [
      ["united-states", "United  States", "US", [["New York", ["1"]]]],
    ]],
    ["the code of the first server that has one", [s("1", "Norway – Oslo"), s("2", "Norway – Bergen", "NO")], [
      ["norway", "Norway", "NO", [["Oslo", ["1"]], ["Bergen", ["2"]]]],
    ]],
    ["no code at all", [s("1", "Atlantis – Poseidonia")], [["atlantis", "Atlantis", null, [["Poseidonia", ["1"]]]]]],
  ] as [string, ServerEntry[], unknown][])("%s", (_, servers, groups) => {
    expect(shape(servers)).toEqual(groups);
  });

  it("sorts with the collator it is given", () => {
    const names = (c?: (a: string, b: string) => number) => groupServersByCountry([s("1", "b – x"), s("2", "Ä – y"), s("3", "a – z")], c).map((g) => g.name);
    expect(names(new Intl.Collator("de").compare)).toEqual(["a", "Ä", "b"]);
    expect(names(new Intl.Collator("sv").compare)).toEqual(["a", "b", "Ä"]);
  });

  it("refuses a record whose name is not a text", () => {
    expect(() => groupServersByCountry([s("1", "A – B"), { id: "2", name: 7 } as unknown as ServerEntry])).toThrow(TypeError);
  });
});

describe("search", () => {
  // Names with letters whose lower case differs in length or form, beside the list's.
  const odd = [s("6", "İstanbul – x"), s("7", "ÅLAND – y"), s("8", "Österreich – z")];
  const groups = groupServersByCountry([...list, ...odd]);
  const all = ["ÅLAND", "Austria", "Germany", "İstanbul", "Österreich", "Switzerland"];
  // One index for every row, as the screen keeps it while the list stays.
  const find = countrySearch(groups);
  it.each([
    ["", all],
    ["  ", all],
    ["ger", ["Germany"]],
    [" GER ", ["Germany"]],
    ["a", ["ÅLAND", "Austria", "Germany", "İstanbul", "Switzerland"]],
    ["berlin", []], // cities are not searched
    ["Germany – Berlin", []], // nor server names
    ["zz", []],
    ["åland", ["ÅLAND"]],
    ["ÖSTER", ["Österreich"]],
    ["reich", ["Österreich"]],
    ["İSTANBUL", ["İstanbul"]],
    ["stanbul", ["İstanbul"]],
    ["ger", ["Germany"]], // asked again, answered alike
  ])("%j shows %j", (q, names) => {
    const found = find(q);
    expect(found.map((g) => g.name)).toEqual(names);
    // An empty search gives the list itself, not a copy.
    if (q.trim() === "") expect(found).toBe(groups);
  });
});

describe("the stored choice", () => {
  const groups = groupServersByCountry(list);
  const stored = (serverId = "", name = "", configUrl = "") => ({ serverId, name, configUrl });
  it.each([
    ["by id", stored("3"), ["3"]],
    ["by name", stored("", "Switzerland – Zurich"), ["2"]],
    ["by profile source", stored("", "", "https://p/4.ovpn"), ["4"]],
    ["by name, two servers of one name", stored("", "Germany – Berlin"), ["1", "5"]],
    ["a prefetched path matches by id only", stored("1", "", "/tmp/quelmar-vpn-desktop/config-3.ovpn"), ["1"]],
    ["blank values match nothing", stored(), []],
  ])("Selected %s", (_, choice, ids) => {
    expect(list.filter((x) => isSelected(x, choice)).map((x) => x.id)).toEqual(ids);
    expect(list.filter((x) => isSelected({ ...x, id: ` ${x.id} ` }, choice)).map((x) => x.id)).toEqual(ids);
  });

  it.each([
    ["the stored id's group", stored("2", "Germany – Berlin"), "switzerland"],
    ["else the stored name's group", stored("99", "Germany – Munich"), "germany"],
    ["else the first group", stored("99", "Nowhere"), "austria"],
    ["nothing stored: the first group", null, "austria"],
  ])("opens %s", (_, choice, id) => {
    expect(initialGroup(groups, choice)?.id).toBe(id);
  });
});

// mulberry32: a small seeded source, so a draw is the same on every run.
function seeded(seed: number): () => number {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

describe("Fastest", () => {
  const withBlank = [...list, s("6", "Spain – Madrid", "ES", "   ")];

  it("draws uniformly from every server with a profile URL, never a blank one", () => {
    const random = seeded(13);
    const counts = new Map<string, number>();
    for (let i = 0; i < 4000; i++) {
      const id = pickFastest(withBlank, random)!.id;
      counts.set(id, (counts.get(id) ?? 0) + 1);
    }
    expect([...counts.keys()].sort()).toEqual(["1", "2", "3", "4"]);
    for (const n of counts.values()) expect(Math.abs(n - 1000)).toBeLessThan(120);
  });

  it.each([
    [0, "1"],
    [0.2499, "1"],
    [0.25, "2"],
    [0.9999999, "4"],
    [1, "4"], // a source that reaches 1 stays in range
  ])("random %d picks %s", (r, id) => {
    expect(pickFastest(withBlank, () => r)?.id).toBe(id);
  });

  it("none when no server has a profile URL", () => {
    expect(pickFastest([s("1", "A – B", "AT", ""), s("2", "C – D", "CH", " ")], seeded(1))).toBeNull();
    expect(pickFastest([], seeded(1))).toBeNull();
  });
});

describe("server-list cache", () => {
  const now = 1_800_000_000_000;
  const text = (v: unknown) => JSON.stringify(v);
  it.each([
    ["fresh", text({ ts: now - 1000, servers: list }), true],
    ["exactly 30 days old", text({ ts: now - SERVERS_CACHE_MAX_AGE_MS, servers: list }), true],
    ["older than 30 days", text({ ts: now - SERVERS_CACHE_MAX_AGE_MS - 1, servers: list }), false],
    ["ts not a number", text({ ts: String(now), servers: list }), false],
    ["servers not a list", text({ ts: now, servers: {} }), false],
    ["not JSON", "{", false],
    ["absent", null, false],
    ["JSON null", "null", false],
  ])("%s: fresh %j", (_, raw, fresh) => {
    expect(parseFreshCache(raw, now) !== null).toBe(fresh);
  });

  const cache = { ts: now, servers: [s("1", "A – B"), s("2", "C – D")] };
  it.each([
    ["no fresh cache", null, cache.servers, true],
    ["the same ids and URLs", cache, [{ ...s("1", "renamed – city"), protocols: ["tcp"] }, s("2", "C – D", "CH")], false],
    ["one URL changed", cache, [s("1", "A – B"), { ...s("2", "C – D"), config_url: "https://p/other.ovpn" }], true],
    ["the same servers in another order", cache, [s("2", "C – D"), s("1", "A – B")], true],
    ["one more server", cache, [...cache.servers, s("3", "E – F")], true],
    ["one fewer", cache, [s("1", "A – B")], true],
  ] as const)("%s: written %j", (_, fresh, answer, written) => {
    expect(cacheNeedsWrite(fresh, answer)).toBe(written);
  });

  it("a missing id or URL counts as empty text", () => {
    const bare = { name: "A – B" } as unknown as ServerEntry;
    expect(sameServerList([bare], [{ ...bare, id: "", config_url: "" }])).toBe(true);
    expect(sameServerList([bare], [{ ...bare, id: "1" }])).toBe(false);
  });
});

describe("profile source of a pick", () => {
  const commands = (over: Partial<ProfileCommands> = {}): ProfileCommands & { asked: string[] } => {
    const asked: string[] = [];
    return {
      asked,
      inShell: true,
      killSwitchEnabled: async () => (asked.push("kill switch"), false),
      status: async () => (asked.push("status"), "connected"),
      prefetchConfig: async (p) => (asked.push(`prefetch ${p}`), " /tmp/quelmar-vpn-desktop/config-7.ovpn "),
      ...over,
    };
  };
  const url = "https://p/de.ovpn";
  const fail = (text: string) => (): Promise<never> => Promise.reject(text);
  const on = async (): Promise<boolean> => true;
  const answer = (text: string) => async (): Promise<string> => text;

  it.each([
    ["kill switch off: the URL", {}, ` ${url} `, { configUrl: url }, ["kill switch"]],
    ["kill switch unknown: the URL", { killSwitchEnabled: fail("no engine") }, url, { configUrl: url }, []],
    ["outside the program: the URL", { inShell: false }, url, { configUrl: url }, []],
    ["not a URL: as it is", { killSwitchEnabled: on }, " /etc/openvpn/mine.ovpn ", { configUrl: "/etc/openvpn/mine.ovpn" }, []],
    ["upper-case scheme is a URL", { killSwitchEnabled: on }, "HTTPS://p/de.ovpn", { configUrl: "/tmp/quelmar-vpn-desktop/config-7.ovpn", profileUrl: "HTTPS://p/de.ovpn" }, ["status", "prefetch HTTPS://p/de.ovpn"]],
    ["kill switch on and connected: the prefetched path, the URL beside it", { killSwitchEnabled: on }, url, { configUrl: "/tmp/quelmar-vpn-desktop/config-7.ovpn", profileUrl: url }, ["status", `prefetch ${url}`]],
  ] as [string, Partial<ProfileCommands>, string, object, string[]][])("%s", async (_, over, given, result, asked) => {
    const c = commands(over);
    await expect(resolveServerConfig(given, c)).resolves.toEqual(result);
    expect(c.asked).toEqual(asked);
  });

  it.each([
    ["a blank URL", {}, "  ", "Missing config URL"],
    ["no URL", {}, undefined, "Missing config URL"],
    ["kill switch on, not connected", { killSwitchEnabled: on, status: answer("disconnected") }, url, KILL_SWITCH_REFUSAL],
    ["kill switch on, status unknown", { killSwitchEnabled: on, status: fail("gone") }, url, KILL_SWITCH_REFUSAL],
    ["the prefetch refused", { killSwitchEnabled: on, prefetchConfig: fail("Failed to download config: 404") }, url, "Failed to download config: 404"],
    ["a blank prefetch path", { killSwitchEnabled: on, prefetchConfig: answer("  ") }, url, "Prefetch returned empty path"],
  ] as [string, Partial<ProfileCommands>, string | undefined, string][])("fails on %s", async (_, over, given, reason) => {
    const e = await resolveServerConfig(given, commands(over)).catch((x) => x);
    expect(errorText(e)).toBe(reason);
  });

  it.each([
    [new Error("boom"), "boom"],
    [new Error(""), "Unknown error"],
    ["text", "text"],
    [42, "Unknown error"],
  ])("the alert's reason for %j is %j", (e, text) => {
    expect(errorText(e)).toBe(text);
  });
});
