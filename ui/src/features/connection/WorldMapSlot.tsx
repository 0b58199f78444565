// The world map behind the connection screen, behind one import so the screen
// never depends on how the map is drawn. Its code (the projection above all)
// is loaded when the screen first shows: the screen draws at once and the map
// comes in behind it, so a signed-out start never carries it.
import { lazy, Suspense } from "react";
import type { WorldMapProps } from "../map/WorldMap";

export type WorldMapSlotProps = WorldMapProps;

const WorldMap = lazy(() => import("../map/WorldMap").then((m) => ({ default: m.WorldMap })));

export function WorldMapSlot(props: WorldMapSlotProps) {
  return (
    <Suspense fallback={null}>
      <WorldMap {...props} />
    </Suspense>
  );
}
