// The world map in Debian's chromium, from the shipped data file: the country
// of each status colour, France and Norway lit like any other country, the
// fly-to with its pulse, the jump under reduced motion and the error line.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, useHarness } from "./support/browser";

const harness = useHarness();

async function openMap(props: Record<string, unknown> = {}): Promise<Page> {
  const page = await harness().open("", {}, `/tests/browser/fixtures/map.html?props=${encodeURIComponent(JSON.stringify(props))}`);
  await page.waitForSelector("svg.world-map path");
  return page;
}

/** The group's transform as numbers, once it has stopped changing. */
async function settledTransform(page: Page) {
  let last = "";
  for (;;) {
    await page.waitForTimeout(250);
    const now = (await page.getAttribute("svg.world-map > g", "transform")) ?? "";
    if (now === last) break;
    last = now;
  }
  const [x, y, k] = last.match(/-?\d[\d.]*(?:e-?\d+)?/g)!.map(Number);
  return { x, y, k };
}

const fills = (page: Page) =>
  page.evaluate(() => {
    const by: Record<string, { count: number; fill: string }> = {};
    for (const p of document.querySelectorAll<SVGPathElement>("svg.world-map path")) {
      const role = p.dataset.role!;
      by[role] = { count: (by[role]?.count ?? 0) + 1, fill: getComputedStyle(p).fill };
    }
    return by;
  });

describe("world map", () => {
  it.each([
    ["connected", "rgba(0, 178, 82, 0.9)"],
    ["connecting", "rgba(39, 97, 252, 0.55)"],
    ["waiting_network", "rgba(39, 97, 252, 0.55)"],
    ["disconnected", "rgba(39, 97, 252, 0.4)"],
  ])("the selected country while %s is filled %s", async (status, fill) => {
    const page = await openMap({ selectedCountryCode: " de ", status });
    expect(await fills(page)).toEqual({
      selected: { count: 1, fill },
      other: { count: 176, fill: "rgba(39, 97, 252, 0.22)" },
    });
    // Each drawn country names its code, so that a check can tell which one is lit.
    expect(await page.getAttribute("svg.world-map path[data-role='selected']", "data-code")).toBe("DE");
    const t = await settledTransform(page);
    expect(t.k).toBe(2);
    await screenshot(page, `map-${status}`);
  });

  it.each([["FR"], ["no"]])("%s is found and highlighted like every other country", async (code) => {
    const page = await openMap({ selectedCountryCode: code, status: "connected" });
    expect((await fills(page)).selected).toEqual({ count: 1, fill: "rgba(0, 178, 82, 0.9)" });
    expect(await page.getAttribute("svg.world-map path[data-role='selected']", "data-code")).toBe(code.toUpperCase());
    expect((await settledTransform(page)).k).toBe(2);
    await screenshot(page, `map-${code.toLowerCase()}`);
  });

  it("a focus wins in the strong blue at zoom 2.6; once cleared the view goes to the selected country", async () => {
    const page = await openMap({ focusCountryCode: "CH", selectedCountryCode: "DE", animationCounter: 1 });
    expect(await fills(page)).toMatchObject({ focus: { count: 1, fill: "rgba(39, 97, 252, 0.92)" }, selected: { count: 1 } });
    expect((await settledTransform(page)).k).toBe(2.6);
    await screenshot(page, "map-focus");
    await page.evaluate(() => window.setMapProps({ focusCountryCode: null }));
    expect((await settledTransform(page)).k).toBe(2);
  });

  it("flies along the eased path with a pulse past the target, also to the same view", async () => {
    const page = await openMap({ selectedCountryCode: "DE" });
    await settledTransform(page);
    const record = () =>
      page.evaluate(
        () =>
          new Promise<number[]>((resolve) => {
            const g = document.querySelector("svg.world-map > g")!;
            const ks: number[] = [];
            let quiet: ReturnType<typeof setTimeout>;
            const obs = new MutationObserver(() => {
              ks.push(Number(g.getAttribute("transform")!.match(/scale\(([^)]+)\)/)![1]));
              clearTimeout(quiet);
              quiet = setTimeout(() => (obs.disconnect(), resolve(ks)), 300);
            });
            obs.observe(g, { attributes: true });
          }),
      );
    // A new arrival with the same country: a pulse on the spot.
    const same = record();
    await page.evaluate(() => window.setMapProps({ animationCounter: 5 }));
    const ks = await same;
    expect(ks.length).toBeGreaterThan(5);
    expect(Math.max(...ks)).toBeGreaterThan(2.1);
    expect(Math.max(...ks)).toBeLessThanOrEqual(2.18 + 1e-9);
    expect(ks.at(-1)).toBe(2);
  });

  it("jumps without a pulse when the system asks for reduced motion", async () => {
    const page = await openMap({});
    await page.emulateMedia({ reducedMotion: "reduce" });
    await settledTransform(page);
    const changes = page.evaluate(
      () =>
        new Promise<string[]>((resolve) => {
          const g = document.querySelector("svg.world-map > g")!;
          const seen: string[] = [];
          new MutationObserver(() => seen.push(g.getAttribute("transform")!)).observe(g, { attributes: true });
          setTimeout(() => resolve(seen), 600);
        }),
    );
    await page.evaluate(() => window.setMapProps({ selectedCountryCode: "SE" }));
    const seen = await changes;
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatch(/scale\(2\)$/);
  });

  it("a map file that cannot be had shows the error line", async () => {
    // Refused before the map page ever loads it, so no cached copy can answer.
    const page = await harness().open("", {}, "/tests/browser/fixtures/controls.html");
    await page.route("**/maps/ne_110m_admin_0_countries.geojson", (r) => r.fulfill({ status: 404, body: "" }));
    await page.goto(`${harness().origin}/tests/browser/fixtures/map.html`);
    await page.waitForSelector("text=Map failed to load: GeoJSON HTTP 404");
    await screenshot(page, "map-error");
  });
});
