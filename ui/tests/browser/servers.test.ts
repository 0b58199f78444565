// The server selection screen in Debian's chromium, with the bridge double in
// place of the program and the account service double's server list: the
// hand-over of a pick, the kill-switch prefetch with both the path and the URL
// stored, the refusal while the tunnel is down, the search, Fastest, the
// cache and the list's failure texts.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { servers } from "../doubles/rest";
import { calls, doubleState, screenshot, useHarness, waitForFragment, type DoubleSeed } from "./support/browser";

const harness = useHarness();
const STORE_FILE = ".quelmar-vpn.dat";
const CACHE_KEY = "quelmar_vpn_servers_cache_v1";
const SERVER_LIST = "/vpncontroller/server-list";

const signedIn: DoubleSeed = {
  secrets: { bearer_token: "tok-1", quelmar_vpn_username: "vpnuser", quelmar_vpn_password: "vpnpass" },
};

interface Opened {
  page: Page;
  dialogs: string[];
  /** Every push or replace from now on, with the state it carried. */
  navigations(): Promise<{ kind: string; hash: string; state: unknown }[]>;
}

/**
 * The screen at "/change-location". The page first loads on an empty route so
 * that browser storage can be seeded and navigations recorded before the
 * screen's first read.
 */
async function openScreen(seed: DoubleSeed = {}, local: Record<string, string> = {}): Promise<Opened> {
  const page = await harness().open("/nowhere", { ...signedIn, ...seed });
  await page.waitForSelector(".app-frame");
  const dialogs: string[] = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    void d.accept();
  });
  await page.evaluate((entries) => {
    for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    const w = window as unknown as { __navigations: unknown[] };
    w.__navigations = [];
    for (const kind of ["push", "replace"] as const) {
      const original = history[`${kind}State`].bind(history);
      history[`${kind}State`] = (data: unknown, unused: string, url?: string | URL | null) => {
        original(data, unused, url);
        w.__navigations.push({ kind, hash: location.hash, state: (data as { usr?: unknown } | null)?.usr ?? null });
      };
    }
    location.hash = "#/change-location";
  }, local);
  await page.waitForSelector("[data-route='/change-location']");
  return {
    page,
    dialogs,
    navigations: () => page.evaluate(() => (window as unknown as { __navigations: never[] }).__navigations),
  };
}

const storedChoice = async (page: Page) => ((await doubleState(page)).stores[STORE_FILE]?.saved ?? {}).selected_server;
// The groups shown: a group the search leaves out stays in the page, hidden.
const groupNames = (page: Page) => page.locator(".server-group:not([hidden]) .server-group__name").allTextContents();
const row = (page: Page, name: string) => page.locator(".server-row", { hasText: name });
const handOvers = async (o: Opened) => (await o.navigations()).filter((n) => n.hash === "#/dashboard");

describe("server list", () => {
  it("groups by country, opens the first group and marks nothing without a choice", async () => {
    const { page } = await openScreen();
    await page.waitForSelector(".server-group--open");
    expect(await groupNames(page)).toEqual(["France", "Germany", "Switzerland", "United States"]);
    expect(await page.locator(".server-group--open .server-group__name").textContent()).toBe("France");
    // France's only server has no profile URL: dimmed, it cannot be picked.
    expect(await row(page, "France – Paris").getAttribute("class")).toContain("server-row--dimmed");
    await page.waitForTimeout(400);
    await screenshot(page, "servers-list");
  });

  it("opens the stored server's group, scrolls it into view and tags it Selected", async () => {
    // Enough countries after the stored one that it can be scrolled to the middle.
    const many = Array.from({ length: 26 }, (_, i) => ({
      id: `9${i}`,
      name: `Country ${String.fromCharCode(65 + i)} – City`,
      country: "",
      config_url: `https://profiles.example.net/openvpn/c${i}.ovpn`,
    }));
    const seed: DoubleSeed = {
      stores: { [STORE_FILE]: { data: { selected_server: { name: "Country M – City", configUrl: many[12].config_url, countryCode: null, serverId: "912" } } } },
    };
    harness().rest!.setSwitch(SERVER_LIST, { kind: "json", body: many });
    const { page } = await openScreen(seed);
    await page.waitForSelector(".server-group--open");
    expect(await page.locator(".server-group--open .server-group__name").textContent()).toBe("Country M");
    expect(await row(page, "Country M – City").locator(".server-tag--selected").textContent()).toBe("Selected");
    await page.waitForFunction(() => document.querySelector(".server-list")!.scrollTop > 0);
    await page.waitForTimeout(700);
    const centred = await page.evaluate(() => {
      const list = document.querySelector(".server-list")!.getBoundingClientRect();
      const r = document.querySelector("[data-server-id='912']")!.getBoundingClientRect();
      return Math.abs(r.top + r.height / 2 - (list.top + list.height / 2));
    });
    expect(centred).toBeLessThan(4);
    await screenshot(page, "servers-selected");
  });

  it("in a country of 1,000 servers, the stored one far down its group is scrolled to once the group has opened", async () => {
    const big = Array.from({ length: 1_000 }, (_, i) => ({
      id: `7${String(i).padStart(4, "0")}`,
      name: `Germany – City ${i}`,
      country: "DE",
      config_url: `https://profiles.example.net/openvpn/de-${i}.ovpn`,
    }));
    const stored = big[900];
    const seed: DoubleSeed = {
      stores: { [STORE_FILE]: { data: { selected_server: { name: stored.name, configUrl: stored.config_url, countryCode: "de", serverId: stored.id } } } },
    };
    harness().rest!.setSwitch(SERVER_LIST, { kind: "json", body: [...servers, ...big] });
    const { page } = await openScreen(seed);
    await page.waitForSelector(".server-group--open");
    await page.waitForTimeout(2_000); // the 140 ms, the 300 ms opening and the smooth scroll
    const centred = await page.evaluate((id) => {
      const list = document.querySelector(".server-list")!.getBoundingClientRect();
      const r = document.querySelector(`[data-server-id='${id}']`)!.getBoundingClientRect();
      return Math.abs(r.top + r.height / 2 - (list.top + list.height / 2));
    }, stored.id);
    expect(centred).toBeLessThan(4);
    expect(await row(page, stored.name).locator(".server-tag--selected").textContent()).toBe("Selected");
  });

  it("a pick stores the server and hands over to the connection screen to connect at once", async () => {
    const o = await openScreen();
    const { page } = o;
    await page.locator(".server-group__header", { hasText: "Germany" }).click();
    await row(page, "Germany – Frankfurt").click();
    await waitForFragment(page, "#/dashboard");
    expect((await handOvers(o))[0]).toEqual({ kind: "push", hash: "#/dashboard", state: { focusCountryCode: "DE", connectNow: true, wish: expect.any(Number) } });
    expect(await storedChoice(page)).toEqual({ name: "Germany – Frankfurt", configUrl: servers[1].config_url, countryCode: "de", serverId: "102" });
    expect(await page.evaluate(() => localStorage.getItem("vpn_manual_disabled"))).toBe("0");
    expect((await calls(page)).map((c) => c.cmd)).not.toContain("vpn_prefetch_config");
  });

  it("with the kill switch on and the tunnel up, the profile is fetched through it; path and URL are both stored", async () => {
    const o = await openScreen({ status: "connected", delays: { vpn_prefetch_config: 2_000 } });
    const { page } = o;
    await page.evaluate(() => (window as any).__qvpnDouble.set({ killSwitch: true }));
    await page.locator(".server-group__header", { hasText: "Switzerland" }).click();
    await row(page, "Switzerland – Zurich").click();
    // While it runs, every other row is dimmed and the headers and Fastest are
    // off; read in the page in one go, the moment the fetch shows as running.
    const selecting = await page.waitForFunction(() => {
      if (!document.querySelector(".server-tag--selecting")) return null;
      return {
        rows: document.querySelectorAll(".server-row").length,
        dimmed: document.querySelectorAll(".server-row--dimmed").length,
        fastestOff: document.querySelector<HTMLButtonElement>(".server-fastest")!.disabled,
      };
    });
    const during = (await selecting.jsonValue())!;
    expect(during.rows).toBeGreaterThan(1);
    expect(during).toEqual({ rows: during.rows, dimmed: during.rows - 1, fastestOff: true });
    await screenshot(page, "servers-selecting");
    await waitForFragment(page, "#/dashboard");
    const prefetch = (await calls(page)).filter((c) => c.cmd === "vpn_prefetch_config");
    expect(prefetch).toEqual([{ cmd: "vpn_prefetch_config", args: { configPath: servers[2].config_url } }]);
    const stored = await storedChoice(page);
    expect(stored).toEqual({
      name: "Switzerland – Zurich",
      configUrl: expect.stringMatching(/^\/tmp\/quelmar-vpn-desktop\/config-\d+\.ovpn$/),
      countryCode: "ch",
      serverId: "201",
      profileUrl: servers[2].config_url,
    });
    expect((await handOvers(o))[0].state).toEqual({ focusCountryCode: "CH", connectNow: true, wish: expect.any(Number) });
  });

  it("with the kill switch on and the tunnel down, a pick is refused and nothing changes", async () => {
    const before = { name: "Germany – Berlin", configUrl: servers[0].config_url, countryCode: "de", serverId: "101" };
    const o = await openScreen({ stores: { [STORE_FILE]: { data: { selected_server: before }, saved: { selected_server: before } } } }, { vpn_manual_disabled: "1" });
    const { page } = o;
    await page.evaluate(() => (window as any).__qvpnDouble.set({ killSwitch: true }));
    await page.locator(".server-group__header", { hasText: "United States" }).click();
    await row(page, "United States – New York").click();
    await waitForFragment(page, "#/dashboard");
    expect(o.dialogs).toEqual([
      "Could not select server.\n\nKill switch er slået til, og VPN er ikke forbundet. Du kan kun skifte server mens VPN er forbundet (så vi kan hente config via tunnelen), ellers skal du slå kill switch fra midlertidigt.",
    ]);
    expect((await handOvers(o))[0].state).toBeNull();
    expect(await storedChoice(page)).toEqual(before);
    expect(await page.evaluate(() => localStorage.getItem("vpn_manual_disabled"))).toBe("1");
  });

  const openGroups = (page: Page) => page.locator(".server-group--open .server-group__name").allTextContents();

  it("a slow stored-choice read: the list waits for it, comes with the stored group open, and a click right then is the user's for good", async () => {
    const zurich = { name: "Switzerland – Zurich", configUrl: servers[2].config_url, countryCode: "ch", serverId: "201" };
    const { page } = await openScreen({ stores: { [STORE_FILE]: { data: { selected_server: zurich } } }, delays: { "store.get": 1_200 } });
    await page.waitForSelector(".server-group__header");
    expect(await openGroups(page)).toEqual(["Switzerland"]);
    await page.locator(".server-group__header", { hasText: "United States" }).click();
    expect(await openGroups(page)).toEqual(["United States"]);
    await page.waitForTimeout(1_500);
    expect(await openGroups(page)).toEqual(["United States"]);
  });

  it("a click on the group the arrival opened closes it, and the screen opens nothing by itself after it", async () => {
    const { page } = await openScreen();
    await page.waitForSelector(".server-group__header");
    await page.locator(".server-group__header", { hasText: "France" }).click();
    expect(await openGroups(page)).toEqual([]);
    await page.waitForTimeout(1_000);
    expect(await openGroups(page)).toEqual([]);
  });

  it("the rows of a closed group are out of reach: not focusable, not clickable, not read out", async () => {
    const o = await openScreen();
    const { page } = o;
    await page.waitForSelector(".server-group__header");
    const germany = page.locator(".server-group__header", { hasText: "Germany" });
    await germany.click();
    await page.waitForSelector(".server-group--open .server-row");
    await germany.click();
    await page.waitForTimeout(400); // its closing transition
    const reach = await page.evaluate(() =>
      [...document.querySelectorAll<HTMLElement>(".server-group:not(.server-group--open) .server-row")].map((r) => {
        r.focus();
        return { focused: document.activeElement === r, inert: r.closest("[inert]") !== null };
      }),
    );
    expect(reach.length).toBeGreaterThan(0);
    expect(reach.every((r) => !r.focused && r.inert)).toBe(true);
    expect(await page.locator(".server-list").ariaSnapshot()).not.toContain("Germany – Berlin");
    await expect(row(page, "Germany – Berlin").click({ timeout: 1_000 })).rejects.toThrow();
    expect(await handOvers(o)).toEqual([]);
  });

  it("searches country names only; Fastest still draws from the whole list", async () => {
    const o = await openScreen();
    const { page } = o;
    await page.waitForSelector(".server-group");
    await page.fill("input[placeholder='Search for country']", "ger");
    expect(await groupNames(page)).toEqual(["Germany"]);
    await screenshot(page, "servers-search");
    await page.fill("input[placeholder='Search for country']", "  BERLIN ");
    expect(await groupNames(page)).toEqual([]);
    expect(await page.locator(".server-list__none").textContent()).toBe("No servers found");
    expect(await page.locator(".server-group").first().isVisible()).toBe(false);
    await screenshot(page, "servers-search-none");
    await page.fill("input[placeholder='Search for country']", "");
    expect(await groupNames(page)).toEqual(["France", "Germany", "Switzerland", "United States"]);
    expect(await page.locator(".server-list__none").count()).toBe(0);
    await page.fill("input[placeholder='Search for country']", "  BERLIN ");
    await page.locator(".server-fastest").click();
    await waitForFragment(page, "#/dashboard");
    const stored = await storedChoice(page);
    const withUrl = servers.filter((s) => s.config_url !== "");
    const chosen = withUrl.find((s) => s.id === stored.serverId)!;
    expect(stored).toEqual({ name: chosen.name, configUrl: chosen.config_url, countryCode: chosen.country.toLowerCase(), serverId: chosen.id });
    expect((await handOvers(o))[0].state).toEqual({ focusCountryCode: chosen.country, connectNow: true, wish: expect.any(Number) });
  });
});

describe("cache and failures", () => {
  it("a fresh cache shows at once while the refresh runs; an identical answer leaves it untouched", async () => {
    const cache = JSON.stringify({ ts: Date.now() - 86_400_000, servers });
    harness().rest!.setSwitch(SERVER_LIST, { kind: "json", body: servers, delayMs: 1500 });
    const { page } = await openScreen({}, { [CACHE_KEY]: cache });
    await page.waitForSelector("text=Updating server list…");
    expect(await groupNames(page)).toEqual(["France", "Germany", "Switzerland", "United States"]);
    await screenshot(page, "servers-refreshing");
    await page.waitForSelector("text=Updating server list…", { state: "detached" });
    expect(await page.evaluate((k) => localStorage.getItem(k), CACHE_KEY)).toBe(cache);
  });

  it("a changed answer replaces the list and the cache", async () => {
    const old = JSON.stringify({ ts: Date.now() - 1000, servers: servers.slice(0, 2) });
    const { page } = await openScreen({}, { [CACHE_KEY]: old });
    await page.waitForFunction(() => document.querySelectorAll(".server-group").length === 4);
    const written = JSON.parse((await page.evaluate((k) => localStorage.getItem(k), CACHE_KEY))!);
    expect(written.servers).toEqual(servers);
    expect(written.ts).toBeGreaterThan(Date.now() - 60_000);
  });

  it.each([
    ["no answer", { kind: "drop" } as const, "No servers available"],
    ["an empty list", { kind: "json", body: [] } as const, "No servers available"],
    ["a record whose name is no text", { kind: "json", body: [{ id: "1", name: 5, country: "DE", config_url: "x" }] } as const, "Failed to load server list"],
    // The client gives none for an answer that is not a list.
    ["an answer that is no list", { kind: "json", body: { servers: [] } } as const, "No servers available"],
  ])("without a cache, %s shows %j", async (_, behaviour, text) => {
    harness().rest!.setSwitch(SERVER_LIST, { ...behaviour, delayMs: 800 });
    const { page } = await openScreen();
    await page.waitForSelector("text=Loading servers");
    if (text === "No servers available" && behaviour.kind === "drop") await screenshot(page, "servers-loading");
    await page.waitForSelector(`.server-list__error:text-is("${text}")`);
    if (behaviour.kind === "drop") await screenshot(page, "servers-error");
  });
});
