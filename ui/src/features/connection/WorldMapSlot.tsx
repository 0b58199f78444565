// Where the world map is drawn behind the connection screen. The map component
// takes these inputs; until it is in place the slot keeps its box empty.
export interface WorldMapSlotProps {
  focusCountryCode?: string | null;
  selectedCountryCode?: string | null;
  height?: number;
  animationCounter?: number;
  status?: string;
}

export function WorldMapSlot({ height = 640 }: WorldMapSlotProps) {
  return <div className="world-map-slot" style={{ width: "100%", height }} aria-hidden="true" />;
}
