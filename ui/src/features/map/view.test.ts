/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import {
  countryCentre,
  countryFill,
  drawCountries,
  easeCubicInOut,
  findCountry,
  loadErrorText,
  mapProjection,
  targetView,
  transitionMs,
  viewAt,
  viewTransform,
  type CountryCollection,
  type View,
} from "./view";

const file = join(dirname(fileURLToPath(import.meta.url)), "../../../public/maps/ne_110m_admin_0_countries.geojson");
const text = readFileSync(file, "utf8");
const map = JSON.parse(text) as CountryCollection;
const features = map.features;
const country = (code: string) => findCountry(features, code);
const drawn = drawCountries(text);

describe("map data", () => {
  it("is the committed file, 177 countries in a bounded collection, each with ISO_A2", () => {
    const recorded = readFileSync(`${file}.sha256`, "utf8").split(" ")[0];
    expect(createHash("sha256").update(text).digest("hex")).toBe(recorded);
    expect(map.type).toBe("FeatureCollection");
    expect(map.bbox).toHaveLength(4);
    expect(features).toHaveLength(177);
    for (const f of features) expect(f.properties.ISO_A2).toMatch(/^([A-Z]{2}|-99)$/);
  });

  it("France and Norway carry their codes; only N. Cyprus and Somaliland stay unmarked", () => {
    expect(country("FR")?.properties.NAME).toBe("France");
    expect(country("NO")?.properties.NAME).toBe("Norway");
    expect(features.filter((f) => f.properties.ISO_A2 === "-99").map((f) => f.properties.NAME)).toEqual(["N. Cyprus", "Somaliland"]);
  });
});

describe("centre overrides", () => {
  it("are written by the map script: the committed data is its output", () => {
    const script = join(dirname(fileURLToPath(import.meta.url)), "../../../scripts/make-world-map.mjs");
    expect(execFileSync(process.execPath, [script, "--check"], { encoding: "utf8" })).toContain("up to date");
  });

  it.each([
    // code, centroid of all parts (lon, lat ranges) that the override replaces
    ["FR", [-12, -6], [40, 46]],
    ["NO", [10, 16], [66, 70]], // Svalbard pulls it 2.5 degrees north
  ] as const)("%s: the whole country's centroid lies off its main land, the override on it", (code, lon, lat) => {
    const f = country(code)!;
    const { CENTRE: _, ...rest } = f.properties;
    const [x, y] = countryCentre({ ...f, properties: rest })!;
    expect(x).toBeGreaterThan(lon[0]);
    expect(x).toBeLessThan(lon[1]);
    expect(y).toBeGreaterThan(lat[0]);
    expect(y).toBeLessThan(lat[1]);
    expect(countryCentre(f)).toEqual(f.properties.CENTRE);
  });

  it("a CENTRE that is no pair of finite numbers is ignored", () => {
    const de = country("DE")!;
    for (const bad of [[1], ["1", "2"], [Infinity, 2], null]) {
      expect(countryCentre({ ...de, properties: { ...de.properties, CENTRE: bad } })!.map((v) => Math.round(v * 100) / 100)).toEqual([10.27, 51.08]);
    }
  });
});

describe("matching and target view", () => {
  const round = (v: View) => ({ centre: v.centre.map((x) => Math.round(x * 100) / 100), zoom: v.zoom });
  it.each([
    // focus, selected, centre, zoom
    [null, null, [0, 20], 1],
    [null, "de", [10.27, 51.08], 2],
    [null, " DE ", [10.27, 51.08], 2],
    [null, "DE", [10.27, 51.08], 2],
    ["ch", "de", [8.12, 46.79], 2.6],
    ["se", null, [16.11, 62.42], 2.6],
    // Centred on their main land, not on the centroid of all their parts.
    [null, "fr", [2.35, 46.56], 2],
    ["NO", null, [12.37, 64.09], 2.6],
    ["zz", "de", [10.27, 51.08], 2], // an unmatched focus leaves the selected country
    [null, "zz", [0, 20], 1],
    [null, "uk", [0, 20], 1], // the map knows GB only
    [null, "  ", [0, 20], 1],
  ])("focus %j, selected %j: centre %j at zoom %d", (focus, selected, centre, zoom) => {
    // From the countries as the map keeps them once drawn.
    expect(round(targetView(findCountry(drawn, focus ?? ""), findCountry(drawn, selected ?? "")))).toEqual({ centre, zoom });
  });

  it.each([
    ["FR", "France"],
    ["no", "Norway"],
    [" gb", "United Kingdom"],
  ])("%j matches %s", (code, name) => {
    expect(country(code)?.properties.NAME).toBe(name);
  });
});

describe("transition", () => {
  it.each([
    // focus code, selected code, ms: the codes decide, matched or not
    ["de", "ch", 900],
    ["zz", null, 900],
    [null, "de", 700],
    [null, "zz", 700],
    ["", "de", 700],
    [null, null, 450],
    [" ", "", 450],
  ])("focus %j, selected %j: %d ms", (focus, selected, ms) => {
    expect(transitionMs(focus, selected)).toBe(ms);
  });

  it.each([
    [0, 0],
    [0.25, 0.0625],
    [0.5, 0.5],
    [0.75, 0.9375],
    [1, 1],
  ])("cubic easing at %d is %d", (t, e) => {
    expect(easeCubicInOut(t)).toBeCloseTo(e, 12);
  });

  const start: View = { centre: [0, 20], zoom: 1 };
  const target: View = { centre: [10, 50], zoom: 2 };
  it.each([
    // ms of 700, centre, zoom (straight path plus the pulse)
    [0, [0, 20], 1],
    [175, [0.625, 21.875], 1 + 0.0625 + 0.18 * Math.sin(Math.PI * 0.0625)],
    [350, [5, 35], 1.5 + 0.18],
    [700, [10, 50], 2],
    [1000, [10, 50], 2],
    [-5, [0, 20], 1],
  ])("at %d ms of 700 the view is %j at zoom %d", (ms, centre, zoom) => {
    const v = viewAt(start, target, ms, 700);
    expect(v.centre[0]).toBeCloseTo(centre[0], 9);
    expect(v.centre[1]).toBeCloseTo(centre[1], 9);
    expect(v.zoom).toBeCloseTo(zoom, 9);
  });

  it("pulses between equal views and ends exactly on them", () => {
    const same: View = { centre: [10.27, 51.08], zoom: 2 };
    expect(viewAt(same, same, 450, 900).zoom).toBeCloseTo(2.18, 12);
    expect(viewAt(same, same, 900, 900)).toEqual(same);
  });

  it("does not wrap at the antimeridian", () => {
    const v = viewAt({ centre: [170, 0], zoom: 1 }, { centre: [-170, 0], zoom: 1 }, 350, 700);
    expect(v.centre[0]).toBeCloseTo(0, 9);
  });
});

describe("drawing the data file", () => {
  it("keeps every feature in file order, each a closed outline, with its centre where the country lies", () => {
    expect(drawn.map((c) => c.properties.ISO_A2)).toEqual(features.map((f) => f.properties.ISO_A2));
    expect(drawn.every((c) => /^M[^M]*Z/.test(c.d) && c.d.endsWith("Z"))).toBe(true);
    // Longitude and latitude boxes of a few countries, from any atlas.
    const boxes: Record<string, [number, number, number, number]> = {
      CH: [5.9, 45.8, 10.5, 47.8],
      DE: [5.8, 47.2, 15.1, 55.1],
      JP: [129, 30, 146, 46],
      BR: [-74, -34, -34, 5.3],
    };
    for (const [code, [w, s_, e, n]] of Object.entries(boxes)) {
      const c = drawn.find((d) => d.properties.ISO_A2 === code)!.centre!;
      expect(c[0] > w && c[0] < e && c[1] > s_ && c[1] < n, `${code} ${c}`).toBe(true);
    }
  });

  it.each([
    ["text that is no JSON", "<html>", /JSON/],
    ["JSON without features", `{"type":"FeatureCollection"}`, /^Failed to load map data$/],
    ["null", "null", /^Failed to load map data$/],
  ])("refuses %s", (_, body, message) => {
    expect(() => drawCountries(body)).toThrow(message);
  });

  it.each([
    [new Error("GeoJSON HTTP 404"), "GeoJSON HTTP 404"],
    [new Error(""), "Failed to load map data"],
    ["a text", "Failed to load map data"],
    [undefined, "Failed to load map data"],
  ])("a failure %j reads %j", (e, shown) => {
    expect(loadErrorText(e)).toBe(shown);
  });
});

describe("projection and view transform", () => {
  const projection = mapProjection();
  it("puts longitude 0, latitude 0 on the middle of the surface at scale 110", () => {
    expect(projection([0, 0])).toEqual([400, 300]);
    expect(projection.scale()).toBe(110);
    expect(projection([180, 0])![0]).toBeCloseTo(400 + Math.PI * 110, 9);
  });

  it.each([
    // centre, zoom: the centre lands on (400, 300)
    [[0, 0], 1],
    [[0, 20], 1],
    [[10.27, 51.08], 2],
    [[8.12, 46.79], 2.6],
    [[-120, -30], 1.7],
  ])("centre %j at zoom %d lands on the middle", (centre, zoom) => {
    const t = viewTransform(projection, { centre: centre as [number, number], zoom });
    const p = projection(centre as [number, number])!;
    expect(t.k).toBe(zoom);
    expect(t.x + t.k * p[0]).toBeCloseTo(400, 9);
    expect(t.y + t.k * p[1]).toBeCloseTo(300, 9);
  });
});

describe("fills", () => {
  it.each([
    ["focus", "connected", "rgba(39,97,252,0.92)", "rgba(39,97,252,0.95)"],
    ["focus", "disconnected", "rgba(39,97,252,0.92)", "rgba(39,97,252,0.95)"],
    ["selected", "connected", "rgba(0,178,82,0.90)", "rgba(0,178,82,0.95)"],
    ["selected", "connecting", "rgba(39,97,252,0.55)", "rgba(39,97,252,0.62)"],
    ["selected", "waiting_network", "rgba(39,97,252,0.55)", "rgba(39,97,252,0.62)"],
    ["selected", "disconnected", "rgba(39,97,252,0.40)", "rgba(39,97,252,0.48)"],
    ["selected", "error: x", "rgba(39,97,252,0.40)", "rgba(39,97,252,0.48)"],
    ["other", "connected", "rgba(39,97,252,0.22)", "rgba(39,97,252,0.32)"],
  ] as const)("%s while %s: %s, hovered %s", (role, status, fill, hover) => {
    expect(countryFill(role, status)).toEqual({ fill, hover });
  });
});
