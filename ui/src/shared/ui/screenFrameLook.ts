export type ScreenFrameLook = "full-panel" | "plans" | "standard";

/** The look follows the exact route path alone; the screen has no say in it. */
export function screenFrameLook(path: string): ScreenFrameLook {
  if (path === "/change-location" || path === "/profile") return "full-panel";
  if (path === "/subscribe") return "plans";
  return "standard";
}
