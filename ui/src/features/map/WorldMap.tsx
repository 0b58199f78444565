// The world map behind the connection screen. It only draws: the layers above
// it take all pointer input, and its one movement is its own transition
// between views. Country shapes are projected once; a frame of a transition
// only rewrites the group's transform, so React renders nothing per frame.
import { geoPath } from "d3-geo";
import { useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import {
  INITIAL_VIEW,
  MAP_DATA_URL,
  SURFACE_HEIGHT,
  SURFACE_WIDTH,
  countryFill,
  findCountry,
  mapProjection,
  roleOf,
  targetView,
  transformAttribute,
  transitionMs,
  viewAt,
  viewTransform,
  type CountryCollection,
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

type Load = { data: CountryCollection; error: null } | { data: null; error: string } | { data: null; error: null };

function useMapData(): Load {
  const [load, setLoad] = useState<Load>({ data: null, error: null });
  useEffect(() => {
    let alive = true;
    (async () => {
      try {
        const res = await fetch(MAP_DATA_URL, { cache: "force-cache" });
        if (!res.ok) throw new Error(`GeoJSON HTTP ${res.status}`);
        const data = (await res.json()) as CountryCollection;
        if (!Array.isArray(data?.features)) throw new Error("Failed to load map data");
        if (alive) setLoad({ data, error: null });
      } catch (e) {
        const message = e instanceof Error && e.message !== "" ? e.message : "Failed to load map data";
        if (alive) setLoad({ data: null, error: message });
      }
    })();
    return () => {
      alive = false;
    };
  }, []);
  return load;
}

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
  const shapes = useMemo(() => {
    if (!data) return [];
    const path = geoPath(projection);
    return data.features.map((f) => ({ feature: f, d: path(f) ?? "" }));
  }, [data, projection]);

  const features = data?.features ?? [];
  const focus = useMemo(() => findCountry(features, focusCountryCode), [features, focusCountryCode]);
  const selected = useMemo(() => findCountry(features, selectedCountryCode), [features, selectedCountryCode]);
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
        {shapes.map(({ feature, d }, i) => {
          const role = roleOf(feature, focus, selected);
          const { fill, hover } = countryFill(role, status);
          const style = { "--country-fill": fill, "--country-fill-hover": hover } as CSSProperties;
          return <path key={i} className="world-map__country" d={d} style={style} data-role={role} />;
        })}
      </g>
    </svg>
  );
}
