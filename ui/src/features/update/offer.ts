// What the update offer shows for an update the updater found: an in-place
// update for builds that replace themselves, a package download for builds
// installed by the system's package manager.
import { releaseHost } from "../../config";

/** Fixed when the UI is built: this build replaces its own AppImage. */
export const UPDATE_TARGET = "appimage";

export type OfferMode = "in-app" | "manual";

export type Offer =
  | { mode: "none" }
  | { mode: "in-app"; version: string; rid: number }
  | { mode: "manual"; version: string; downloadUrl: string; command: string | null };

export interface FoundUpdate {
  rid: number;
  version?: string | null;
}

/** The version as the sheet names it; an empty one is "unknown". */
export function versionText(update: FoundUpdate): string {
  const v = typeof update.version === "string" ? update.version.trim() : "";
  return v === "" ? "unknown" : v;
}

// Only such a version may stand inside a shell command the user is asked to run.
const PLAIN_VERSION = /^[0-9A-Za-z.+-]+$/;

export function isPlainVersion(version: string): boolean {
  return PLAIN_VERSION.test(version);
}

export function downloadUrlFor(version: string, host: string = releaseHost): string {
  const v = encodeURIComponent(version);
  return `${host}/vpn/${v}/Quelmar%20VPN_${v}_amd64.deb`;
}

export function manualCommandFor(downloadUrl: string): string {
  return `cd /tmp && wget -O quelmar-vpn.deb "${downloadUrl}" && sudo apt-get install -y ./quelmar-vpn.deb`;
}

/** The offer for an update (or none) under an update target. */
export function offerFor(target: string | null | undefined, update: FoundUpdate | null, host: string = releaseHost): Offer {
  if (update === null) return { mode: "none" };
  const version = versionText(update);
  switch ((target ?? "").trim().toLowerCase()) {
    case "appimage":
    case "macos-app":
      return { mode: "in-app", version, rid: update.rid };
    case "deb":
    case "rpm": {
      const downloadUrl = downloadUrlFor(version, host);
      return { mode: "manual", version, downloadUrl, command: isPlainVersion(version) ? manualCommandFor(downloadUrl) : null };
    }
    default:
      return { mode: "none" };
  }
}
