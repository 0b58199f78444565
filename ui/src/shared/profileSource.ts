// Where a connect takes its profile from: the profile a picked server is
// stored with, and the profile a connect to the stored choice uses.
//
// Which profile a picked server is stored with. While the kill switch blocks
// traffic outside the tunnel the engine cannot download a profile at connect
// time, so it is fetched now, through the running tunnel, and the local copy's
// path is stored; the server's own URL is kept beside it for every connect
// made after the kill switch is off again (the engine's session numbers, and
// so its file names, restart with the program).
import { inShell, vpn } from "./bridge";
import { errorText } from "./errorText";

const REMOTE = /^https?:\/\//i;

export function isProfileUrl(source: string): boolean {
  return REMOTE.test(source);
}

export interface StoredChoice {
  configUrl: string;
  profileUrl?: string | null;
}

/**
 * The profile a connect uses. A local profile path from a prefetch names a
 * file of this run of the program only while the kill switch is on (its
 * session numbers restart at every start), so otherwise the server's own
 * profile URL is used. A record of an earlier release without that URL keeps
 * its path: it is the only trace of the chosen server.
 */
export function profileSourceFor(choice: StoredChoice | null, killSwitchOn: boolean, defaultProfile: string): string {
  const stored = (choice?.configUrl ?? "").trim();
  if (stored === "") return defaultProfile;
  if (isProfileUrl(stored) || killSwitchOn) return stored;
  const url = (choice?.profileUrl ?? "").trim();
  return url !== "" ? url : stored;
}

/** Whether a choice's profile depends on the kill-switch state (so the engine must be asked). */
export function needsKillSwitchState(choice: StoredChoice | null): boolean {
  const stored = (choice?.configUrl ?? "").trim();
  return stored !== "" && !isProfileUrl(stored);
}

/** The profile the kill switch is built from: the connect's rule, the switch being off until it is on. */
export function killSwitchProfileFor(choice: StoredChoice | null, defaultProfile: string): string {
  return profileSourceFor(choice, false, defaultProfile);
}

const PROFILE_GONE = "Config file not found: ";

/**
 * Hands the source to `use`. A prepared local profile the engine no longer
 * finds (the private directory is emptied by a restart of the machine) is no
 * error of the user's: it is prepared again from the server's own URL and
 * used once more. A failure of that preparation is what the user is told.
 */
export async function prepareAgainWhenGone<T>(
  source: string,
  choice: StoredChoice | null,
  use: (source: string) => Promise<T>,
  prepare: (url: string) => Promise<string>,
): Promise<T> {
  try {
    return await use(source);
  } catch (e) {
    const url = (choice?.profileUrl ?? "").trim();
    if (isProfileUrl(source) || url === "" || !errorText(e).startsWith(PROFILE_GONE)) throw e;
    const path = await prepare(url);
    const local = typeof path === "string" ? path.trim() : "";
    if (local === "") throw new Error("Prefetch returned empty path");
    return use(local);
  }
}

export const KILL_SWITCH_REFUSAL =
  "Kill switch er slået til, og VPN er ikke forbundet. Du kan kun skifte server mens VPN er forbundet (så vi kan hente config via tunnelen), ellers skal du slå kill switch fra midlertidigt.";

export interface ProfileSource {
  /** What `vpn_connect` gets: the URL, or the prefetched local path. */
  configUrl: string;
  /** The server's URL, only when `configUrl` holds a prefetched path. */
  profileUrl?: string;
}

export interface ProfileCommands {
  inShell: boolean;
  killSwitchEnabled(): Promise<boolean>;
  status(): Promise<string>;
  prefetchConfig(configPath: string): Promise<string>;
}

const shellCommands: ProfileCommands = {
  inShell,
  killSwitchEnabled: vpn.killSwitchEnabled,
  status: vpn.status,
  prefetchConfig: vpn.prefetchConfig,
};

/** Rejects with an Error whose message is the reason shown to the user. */
export async function resolveServerConfig(configUrl: unknown, commands: ProfileCommands = shellCommands): Promise<ProfileSource> {
  const url = typeof configUrl === "string" ? configUrl.trim() : "";
  if (url === "") throw new Error("Missing config URL");
  if (!isProfileUrl(url) || !commands.inShell) return { configUrl: url };
  let killSwitchOn: boolean;
  try {
    killSwitchOn = (await commands.killSwitchEnabled()) === true;
  } catch {
    killSwitchOn = false; // unknown: the URL is stored as it is
  }
  if (!killSwitchOn) return { configUrl: url };
  const status = await commands.status().catch(() => "unknown");
  if (status !== "connected") throw new Error(KILL_SWITCH_REFUSAL);
  let path: unknown;
  try {
    path = await commands.prefetchConfig(url);
  } catch (e) {
    throw new Error(errorText(e));
  }
  const local = typeof path === "string" ? path.trim() : "";
  if (local === "") throw new Error("Prefetch returned empty path");
  return { configUrl: local, profileUrl: url };
}
