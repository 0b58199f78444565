// The server the user chose. Inside the program's window it lives in the store
// file; the browser-storage copies serve when that file cannot be used, and
// survive a sign-out.
import { inShell, type Json } from "../bridge";
import { localGet, localRemoveOrThrow, localSet, localSetOrThrow } from "./browserStorage";
import { announceSelectedServer } from "./events";
import { localKeys, storeKeys } from "./keys";
import { storeGet, storeUpdate, warnStoreFile } from "./storeFile";

export interface SelectedServer {
  name: string;
  /** The profile URL, or the local profile path a prefetch returned. */
  configUrl: string;
  /** Trimmed and lower-cased; null when there is none. */
  countryCode: string | null;
  serverId: string | null;
  /**
   * The server's own profile URL, stored beside a prefetched local path in
   * `configUrl`; absent in records that carry none.
   */
  profileUrl?: string;
}

/** Trimmed and lower-cased; an empty or absent code is null. */
export function normalizeCountryCode(code: string | null | undefined): string | null {
  const c = (code ?? "").trim().toLowerCase();
  return c === "" ? null : c;
}

function trimmedOrNull(v: string | null | undefined): string | null {
  const t = (v ?? "").trim();
  return t === "" ? null : t;
}

function text(record: Record<string, unknown>, camel: string, snake?: string): string | undefined {
  const a = record[camel];
  if (typeof a === "string") return a;
  const b = snake === undefined ? undefined : record[snake];
  return typeof b === "string" ? b : undefined;
}

/**
 * Reads a stored record, accepting the snake-case names of an earlier writer
 * where the camel-case field is not a text. Incomplete records give null;
 * unknown members are ignored.
 */
export function parseSelectedServer(value: unknown): SelectedServer | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const r = value as Record<string, unknown>;
  const name = text(r, "name") ?? "";
  const configUrl = text(r, "configUrl", "config_url") ?? "";
  if (name === "" || configUrl === "") return null;
  const profileUrl = trimmedOrNull(text(r, "profileUrl"));
  return {
    name,
    configUrl,
    countryCode: normalizeCountryCode(text(r, "countryCode", "country_code")),
    serverId: trimmedOrNull(text(r, "serverId", "server_id")),
    ...(profileUrl === null ? {} : { profileUrl }),
  };
}

export async function saveSelectedServer(
  name: string,
  configUrl: string,
  countryCode?: string | null,
  serverId?: string | number | null,
  /** The server's own profile URL, kept beside a prefetched local path in `configUrl`. */
  profileUrl?: string | null,
): Promise<void> {
  const url = trimmedOrNull(profileUrl);
  const record: SelectedServer & { profileUrl?: string } = {
    name,
    configUrl,
    countryCode: normalizeCountryCode(countryCode),
    serverId: serverId === undefined || serverId === null ? null : String(serverId).trim(),
    ...(url === null ? {} : { profileUrl: url }),
  };
  if (inShell) {
    try {
      await storeUpdate([[storeKeys.selectedServer, record as unknown as Json]]);
      localSet(localKeys.selectedServerId, record.serverId ?? "");
      announceSelectedServer();
      return;
    } catch (e) {
      warnStoreFile(e);
    }
  }
  try {
    localSetOrThrow(localKeys.selectedServer, JSON.stringify(record));
    localSetOrThrow(localKeys.selectedServerName, record.name);
    localSetOrThrow(localKeys.selectedServerConfigUrl, record.configUrl);
    if (record.serverId !== null) localSetOrThrow(localKeys.selectedServerId, record.serverId);
    else localRemoveOrThrow(localKeys.selectedServerId);
  } catch {
    return; // browser storage refused: nothing was chosen as far as the page knows
  }
  announceSelectedServer();
}

export async function getSelectedServer(): Promise<SelectedServer | null> {
  if (inShell) {
    try {
      const fromFile = parseSelectedServer(await storeGet(storeKeys.selectedServer));
      if (fromFile) return fromFile;
    } catch (e) {
      warnStoreFile(e);
    }
  }
  const json = localGet(localKeys.selectedServer);
  if (json !== null) {
    try {
      const fromJson = parseSelectedServer(JSON.parse(json));
      if (fromJson) return fromJson;
    } catch {
      // a damaged copy: the single keys below may still hold the choice
    }
  }
  const name = localGet(localKeys.selectedServerName);
  const configUrl = localGet(localKeys.selectedServerConfigUrl);
  if (!name || !configUrl) return null;
  return { name, configUrl, countryCode: null, serverId: trimmedOrNull(localGet(localKeys.selectedServerId)) };
}
