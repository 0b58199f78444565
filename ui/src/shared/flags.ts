// The one place that turns a country code into a flag picture. Only a shipped
// two-letter code makes a flag path; anything else (a name, a longer code, a
// path fragment) shows the generic flag, so no outside text ever becomes a URL.
import shipped from "./flag-codes.json";

export const GENERIC_FLAG = "/icons/flag.svg";

const SHIPPED = new Set<string>(shipped);

export interface FlagOptions {
  /** The connection screen shows "uk" as the flag of "gb"; the server list does not. */
  ukAsGb?: boolean;
}

export function flagSrc(code: unknown, { ukAsGb = false }: FlagOptions = {}): string {
  if (typeof code !== "string") return GENERIC_FLAG;
  let c = code.trim().toLowerCase();
  if (ukAsGb && c === "uk") c = "gb";
  return /^[a-z]{2}$/.test(c) && SHIPPED.has(c) ? `/flags/${c}.svg` : GENERIC_FLAG;
}

/** An `onError` for flag images: a picture that fails to load becomes the generic flag, once. */
export function showGenericFlagOnError(e: { currentTarget: HTMLImageElement }): void {
  const img = e.currentTarget;
  if (!img.src.endsWith(GENERIC_FLAG)) img.src = GENERIC_FLAG;
}
