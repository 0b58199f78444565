// The world map behind the connection screen, behind one import so the screen
// never depends on how the map is drawn. Its code (the projection above all)
// is loaded when the screen first shows: the screen draws at once and the map
// comes in behind it, so a signed-out start never carries it.
import { loadedWhenShown } from "../../shared/loadedWhenShown";
import type { WorldMapProps } from "../map/WorldMap";

export type WorldMapSlotProps = WorldMapProps;

export const WorldMapSlot = loadedWhenShown<WorldMapSlotProps>(() => import("../map/WorldMap").then((m) => m.WorldMap));
