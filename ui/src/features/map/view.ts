// The world map's decisions: which countries are matched, where the view goes,
// how long it takes, how it moves, and how each country is filled. Pure, so
// that the component only draws.
import { geoCentroid, geoMercator, geoPath, type GeoProjection } from "d3-geo";
import type { Feature, FeatureCollection, Geometry } from "geojson";

export const MAP_DATA_URL = "/maps/ne_110m_admin_0_countries.geojson";
export const SURFACE_WIDTH = 800;
export const SURFACE_HEIGHT = 600;
export const MERCATOR_SCALE = 110;

export type CountryFeature = Feature<Geometry, { ISO_A2?: unknown } & Record<string, unknown>>;
export type CountryCollection = FeatureCollection<Geometry, { ISO_A2?: unknown } & Record<string, unknown>>;

export interface View {
  centre: [number, number];
  zoom: number;
}

export const INITIAL_VIEW: View = { centre: [0, 20], zoom: 1 };

/** Mercator at scale 110 with longitude 0, latitude 0 on the middle of the surface; cut to the square world. */
export function mapProjection(): GeoProjection {
  return geoMercator()
    .scale(MERCATOR_SCALE)
    .center([0, 0])
    .rotate([0, 0])
    .translate([SURFACE_WIDTH / 2, SURFACE_HEIGHT / 2]);
}

/** Codes compare trimmed and upper-cased; a non-text or blank code is none. */
export function normalizeMapCode(code: unknown): string | null {
  if (typeof code !== "string") return null;
  const c = code.trim().toUpperCase();
  return c === "" ? null : c;
}

interface Coded {
  properties?: { ISO_A2?: unknown } | null;
}

/** The first feature whose ISO_A2 equals the code. */
export function findCountry<T extends Coded>(features: readonly T[], code: unknown): T | null {
  const want = normalizeMapCode(code);
  if (want === null) return null;
  return features.find((f) => normalizeMapCode(f.properties?.ISO_A2) === want) ?? null;
}

const finitePair = (v: unknown): v is [number, number] =>
  Array.isArray(v) && v.length === 2 && v.every((x) => typeof x === "number" && Number.isFinite(x));

/**
 * Where the map centres a country: the data's CENTRE where it gives one (a
 * country whose centroid lies far from its main land), else the spherical
 * centroid; none when that is not a finite pair.
 */
export function countryCentre(f: CountryFeature): [number, number] | null {
  const given = f.properties?.CENTRE;
  if (finitePair(given)) return [given[0], given[1]];
  const c = geoCentroid(f);
  return finitePair(c) ? c : null;
}

/**
 * A country as the map keeps it once drawn: its code, its outline through the
 * map's projection (SVG path data) and its centroid. The geometry itself is
 * not kept.
 */
export interface DrawnCountry {
  properties: { ISO_A2: unknown };
  d: string;
  centre: [number, number] | null;
}

/** Where the map should be: the focus country close up, else the selected one, else the world. */
export function targetView(focus: DrawnCountry | null, selected: DrawnCountry | null): View {
  const country = focus ?? selected;
  const centre = country?.centre ?? INITIAL_VIEW.centre;
  return { centre, zoom: focus ? 2.6 : selected ? 2 : 1 };
}

/** The text of a failed load: the failure's message, or a fixed one when it has none. */
export function loadErrorText(e: unknown): string {
  return e instanceof Error && e.message !== "" ? e.message : "Failed to load map data";
}

/**
 * The map data file's text, parsed and drawn: every feature in file order.
 * Throws on text that is not JSON or not a feature collection.
 */
export function drawCountries(text: string): DrawnCountry[] {
  const data = JSON.parse(text) as CountryCollection;
  if (!Array.isArray(data?.features)) throw new Error("Failed to load map data");
  const path = geoPath(mapProjection());
  return data.features.map((f) => ({
    properties: { ISO_A2: f.properties?.ISO_A2 },
    d: path(f) ?? "",
    centre: countryCentre(f),
  }));
}

/** The codes as given decide the duration, matched or not. */
export function transitionMs(focusCode: unknown, selectedCode: unknown): number {
  if (normalizeMapCode(focusCode) !== null) return 900;
  if (normalizeMapCode(selectedCode) !== null) return 700;
  return 450;
}

/** Cubic ease in and out. */
export function easeCubicInOut(t: number): number {
  return t < 0.5 ? 4 * t * t * t : 1 - (2 - 2 * t) ** 3 / 2;
}

/** How far past the straight path the zoom swells halfway through a move. */
export const ZOOM_PULSE = 0.18;

/** The view at elapsed time `ms` of a transition; exactly the target at its end. */
export function viewAt(start: View, target: View, ms: number, durationMs: number): View {
  const t = durationMs > 0 ? Math.min(1, Math.max(0, ms / durationMs)) : 1;
  if (t >= 1) return { centre: [target.centre[0], target.centre[1]], zoom: target.zoom };
  const e = easeCubicInOut(t);
  const lerp = (a: number, b: number) => a + (b - a) * e;
  return {
    centre: [lerp(start.centre[0], target.centre[0]), lerp(start.centre[1], target.centre[1])],
    zoom: lerp(start.zoom, target.zoom) + ZOOM_PULSE * Math.sin(Math.PI * e),
  };
}

export interface Transform {
  k: number;
  x: number;
  y: number;
}

/** Scale by k about the surface's origin, then shift so that the view's centre lands on the middle. */
export function viewTransform(projection: GeoProjection, view: View): Transform {
  const p = projection(view.centre) ?? [SURFACE_WIDTH / 2, SURFACE_HEIGHT / 2];
  const k = view.zoom;
  return { k, x: SURFACE_WIDTH / 2 - k * p[0], y: SURFACE_HEIGHT / 2 - k * p[1] };
}

export function transformAttribute({ k, x, y }: Transform): string {
  return `translate(${x},${y}) scale(${k})`;
}

export type CountryRole = "focus" | "selected" | "other";

export interface CountryFill {
  fill: string;
  hover: string;
}

/** Fill by role and status; the second colour while hovered or focused. */
export function countryFill(role: CountryRole, status: string): CountryFill {
  if (role === "focus") return { fill: "rgba(39,97,252,0.92)", hover: "rgba(39,97,252,0.95)" };
  if (role === "selected") {
    if (status === "connected") return { fill: "rgba(0,178,82,0.90)", hover: "rgba(0,178,82,0.95)" };
    if (status === "connecting" || status === "waiting_network") {
      return { fill: "rgba(39,97,252,0.55)", hover: "rgba(39,97,252,0.62)" };
    }
    return { fill: "rgba(39,97,252,0.40)", hover: "rgba(39,97,252,0.48)" };
  }
  return { fill: "rgba(39,97,252,0.22)", hover: "rgba(39,97,252,0.32)" };
}

/** The focus country wins over the selected one. */
export function roleOf<T>(f: T, focus: T | null, selected: T | null): CountryRole {
  if (f === focus) return "focus";
  if (f === selected) return "selected";
  return "other";
}
