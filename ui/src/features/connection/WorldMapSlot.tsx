// The world map behind the connection screen, behind one import so the screen
// never depends on how the map is drawn.
export { WorldMap as WorldMapSlot, type WorldMapProps as WorldMapSlotProps } from "../map/WorldMap";
