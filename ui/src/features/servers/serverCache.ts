// The server list kept in browser storage for 30 days, so that the screen
// shows a list at once while the refresh runs. It is written only when the
// list changes, so its age counts from the last change.
import type { ServerEntry } from "../../shared/api";
import { localGet, localSet, otherLocalKeys } from "../../shared/storage";

export const SERVERS_CACHE_KEY = otherLocalKeys.serversCache;
export const SERVERS_CACHE_MAX_AGE_MS = 2_592_000_000;

export interface ServerCache {
  ts: number;
  servers: ServerEntry[];
}

/** A cache that parses with a numeric `ts` and a `servers` array, and is at most 30 days old. */
export function parseFreshCache(raw: string | null, now: number): ServerCache | null {
  if (raw === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null) return null;
  const { ts, servers } = v as { ts?: unknown; servers?: unknown };
  if (typeof ts !== "number" || !Array.isArray(servers)) return null;
  return now - ts <= SERVERS_CACHE_MAX_AGE_MS ? { ts, servers: servers as ServerEntry[] } : null;
}

const field = (s: ServerEntry | undefined, key: "id" | "config_url") => {
  const v = (s as Record<string, unknown> | undefined)?.[key];
  return v === undefined || v === null ? "" : String(v);
};

/** Same length and, position by position, the same id and profile URL. */
export function sameServerList(a: readonly ServerEntry[], b: readonly ServerEntry[]): boolean {
  return a.length === b.length && a.every((s, i) => field(s, "id") === field(b[i], "id") && field(s, "config_url") === field(b[i], "config_url"));
}

/** Whether an answer is written: always without a fresh cache, else only when it differs from it. */
export function cacheNeedsWrite(fresh: ServerCache | null, list: readonly ServerEntry[]): boolean {
  return fresh === null || !sameServerList(fresh.servers, list);
}

export function readFreshCache(now = Date.now()): ServerCache | null {
  return parseFreshCache(localGet(SERVERS_CACHE_KEY), now);
}

export function writeCache(servers: readonly ServerEntry[], now = Date.now()): void {
  localSet(SERVERS_CACHE_KEY, JSON.stringify({ ts: now, servers }));
}
