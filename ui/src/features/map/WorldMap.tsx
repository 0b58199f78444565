// The world map behind the connection screen. It only draws: the layers above
// it take all pointer input, and its one movement is its own transition
// between views. Country shapes are projected once per load, in a worker; a
// frame of a transition only rewrites the group's transform, so React renders
// nothing per frame.
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import {
  INITIAL_VIEW,
  MAP_DATA_URL,
  SURFACE_HEIGHT,
  SURFACE_WIDTH,
  countryFill,
  drawCountries,
  findCountry,
  loadErrorText,
  mapProjection,
  normalizeMapCode,
  roleOf,
  targetView,
  transformAttribute,
  transitionMs,
  viewAt,
  viewTransform,
  type DrawnCountry,
  type View,
} from "./view";
import "./WorldMap.css";

export interface WorldMapProps {
  focusCountryCode?: string | null;
  selectedCountryCode?: string | null;
  /** CSS pixels; 640 unless given. */
  height?: number;
  /** A new value starts the transition again, even towards the same view. */
  animationCounter?: number;
  status?: string;
}

type Load = { data: DrawnCountry[]; error: null } | { data: null; error: string } | { data: null; error: null };

type Drawing = { countries: DrawnCountry[] } | { error: string };

/**
 * The data file's text drawn in a worker, which is ended with the answer or
 * when `stop` is called. Where no worker can run, it is drawn here.
 */
function drawInWorker(text: string): { drawn: Promise<DrawnCountry[]>; stop(): void } {
  if (typeof Worker !== "function") return { drawn: Promise.resolve().then(() => drawCountries(text)), stop() {} };
  const worker = new Worker(new URL("./countries.worker.ts", import.meta.url), { type: "module" });
  const drawn = new Promise<DrawnCountry[]>((resolve, reject) => {
    worker.onmessage = (e: MessageEvent<Drawing>) => {
      worker.terminate();
      if ("error" in e.data) reject(new Error(e.data.error));
      else resolve(e.data.countries);
    };
    // A worker that cannot start.
    worker.onerror = (e) => {
      e.preventDefault();
      worker.terminate();
      try {
        resolve(drawCountries(text));
      } catch (err) {
        reject(err);
      }
    };
  });
  worker.postMessage(text);
  return { drawn, stop: () => worker.terminate() };
}

function useMapData(): Load {
  const [load, setLoad] = useState<Load>({ data: null, error: null });
  useEffect(() => {
    let alive = true;
    let stop = () => {};
    (async () => {
      try {
        const res = await fetch(MAP_DATA_URL, { cache: "force-cache" });
        if (!res.ok) throw new Error(`GeoJSON HTTP ${res.status}`);
        const text = await res.text();
        if (!alive) return;
        const drawing = drawInWorker(text);
        stop = drawing.stop;
        const data = await drawing.drawn;
        if (alive) setLoad({ data, error: null });
      } catch (e) {
        if (alive) setLoad({ data: null, error: loadErrorText(e) });
      }
    })();
    return () => {
      alive = false;
      stop();
    };
  }, []);
  return load;
}

const NONE: DrawnCountry[] = [];

const reducedMotion = () =>
  typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;

export function WorldMap({
  focusCountryCode = null,
  selectedCountryCode = null,
  height = 640,
  animationCounter = 0,
  status = "disconnected",
}: WorldMapProps) {
  const { data, error } = useMapData();
  const projection = useMemo(mapProjection, []);

  const countries = data ?? NONE;
  const focus = useMemo(() => findCountry(countries, focusCountryCode), [countries, focusCountryCode]);
  const selected = useMemo(() => findCountry(countries, selectedCountryCode), [countries, selectedCountryCode]);
  const target = useMemo(() => targetView(focus, selected), [focus, selected]);

  const group = useRef<SVGGElement>(null);
  const view = useRef<View>(INITIAL_VIEW);
  const generation = useRef(0);

  useEffect(() => {
    if (!data) return;
    const mine = ++generation.current;
    const apply = (v: View) => {
      view.current = v;
      group.current?.setAttribute("transform", transformAttribute(viewTransform(projection, v)));
    };
    if (reducedMotion()) {
      apply(target);
      return;
    }
    const start = view.current;
    const duration = transitionMs(focusCountryCode, selectedCountryCode);
    let began: number | null = null;
    let frame = 0;
    const step = (now: number) => {
      if (generation.current !== mine) return;
      began ??= now;
      const elapsed = now - began;
      apply(viewAt(start, target, elapsed, duration));
      if (elapsed < duration) frame = requestAnimationFrame(step);
    };
    frame = requestAnimationFrame(step);
    return () => cancelAnimationFrame(frame);
    // The target's parts, not its identity: an equal target after a re-render is no new move.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [data, projection, target.centre[0], target.centre[1], target.zoom, animationCounter, focusCountryCode, selectedCountryCode]);

  // Removal: a frame still queued by the last transition does nothing.
  useEffect(
    () => () => {
      generation.current++;
    },
    [],
  );

  if (!data) {
    return (
      <div className="world-map world-map--message" style={{ height }}>
        {error !== null ? (
          <span>Map failed to load: {error}</span>
        ) : (
          <>
            <span className="world-map__spinner" />
            <span>Loading map…</span>
          </>
        )}
      </div>
    );
  }

  return (
    <svg
      className="world-map"
      style={{ height }}
      viewBox={`0 0 ${SURFACE_WIDTH} ${SURFACE_HEIGHT}`}
      preserveAspectRatio="xMidYMid meet"
      aria-hidden="true"
    >
      <g ref={group} transform={transformAttribute(viewTransform(projection, view.current))}>
        {countries.map((country, i) => {
          const role = roleOf(country, focus, selected);
          const { fill, hover } = countryFill(role, status);
          const style = { "--country-fill": fill, "--country-fill-hover": hover } as CSSProperties;
          return (
            <path
              key={i}
              className="world-map__country"
              d={country.d}
              style={style}
              data-role={role}
              data-code={normalizeMapCode(country.properties.ISO_A2) ?? undefined}
            />
          );
        })}
      </g>
    </svg>
  );
}
