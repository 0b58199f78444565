// Which profile a picked server is stored with. While the kill switch blocks
// traffic outside the tunnel the engine cannot download a profile at connect
// time, so it is fetched now, through the running tunnel, and the local copy's
// path is stored; the server's own URL is kept beside it for every connect
// made after the kill switch is off again (the engine's session numbers, and
// so its file names, restart with the program).
import { inShell, vpn } from "../../shared/bridge";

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

const REMOTE = /^https?:\/\//i;

/** Rejects with an Error whose message is the reason shown to the user. */
export async function resolveServerConfig(configUrl: unknown, commands: ProfileCommands = shellCommands): Promise<ProfileSource> {
  const url = typeof configUrl === "string" ? configUrl.trim() : "";
  if (url === "") throw new Error("Missing config URL");
  if (!REMOTE.test(url) || !commands.inShell) return { configUrl: url };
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
    throw new Error(typeof e === "string" ? e : e instanceof Error ? e.message : "Unknown error");
  }
  const local = typeof path === "string" ? path.trim() : "";
  if (local === "") throw new Error("Prefetch returned empty path");
  return { configUrl: local, profileUrl: url };
}

/** The alert's reason: an error's message, else "Unknown error". */
export function reasonOf(e: unknown): string {
  if (e instanceof Error && e.message !== "") return e.message;
  if (typeof e === "string" && e !== "") return e;
  return "Unknown error";
}
