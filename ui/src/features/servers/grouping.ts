// How the server list is shown: country groups with their cities, the country
// search, the "Selected" tag, which group opens first, and the "Fastest" draw.
import type { ServerEntry } from "../../shared/api";

export interface CityGroup {
  name: string;
  servers: ServerEntry[];
}

export interface CountryGroup {
  /** The country name lower-cased, runs of white space as "-". */
  id: string;
  name: string;
  countryCode: string | null;
  cities: CityGroup[];
}

const EN_DASH = "\u2013";

const text = (v: unknown): string => (typeof v === "string" ? v : "");

/**
 * Country before the first en dash, city between the first and the second.
 * Throws on a record whose name is not a text, so that such a list is refused whole.
 */
export function groupServersByCountry(
  servers: readonly ServerEntry[],
  compare: (a: string, b: string) => number = (a, b) => a.localeCompare(b),
): CountryGroup[] {
  const groups = new Map<string, CountryGroup>();
  for (const server of servers) {
    if (typeof server?.name !== "string") throw new TypeError("a server's name is not a text");
    const parts = server.name.split(EN_DASH).map((p) => p.trim());
    const code = text(server.country).trim() === "" ? null : text(server.country);
    const countryName = parts[0] !== "" ? parts[0] : text(server.country);
    const cityName = parts.length > 1 ? parts[1] : "Unknown";
    const id = countryName.toLowerCase().replace(/\s+/g, "-");
    let group = groups.get(id);
    if (!group) {
      group = { id, name: countryName, countryCode: code, cities: [] };
      groups.set(id, group);
    } else if (group.countryCode === null) {
      group.countryCode = code;
    }
    let city = group.cities.find((c) => c.name === cityName);
    if (!city) {
      city = { name: cityName, servers: [] };
      group.cities.push(city);
    }
    city.servers.push(server);
  }
  return [...groups.values()].sort((a, b) => compare(a.name, b.name));
}

/**
 * The country search over one list: the names are lower-cased once, so that a
 * keystroke only compares. Country names only; cities and server names are not
 * searched. An empty search gives the list itself.
 */
export function countrySearch(groups: readonly CountryGroup[]): (search: string) => readonly CountryGroup[] {
  const names = groups.map((g) => g.name.toLowerCase());
  return (search) => {
    const q = search.trim().toLowerCase();
    if (q === "") return groups;
    return groups.filter((_, i) => names[i].includes(q));
  };
}

/** What the screen remembers of the stored choice, each trimmed. */
export interface StoredChoice {
  name: string;
  configUrl: string;
  serverId: string;
}

const same = (a: unknown, b: string) => b !== "" && text(a).trim() === b;

/** By id, by name or by profile source; a blank stored value matches nothing. */
export function isSelected(server: ServerEntry, stored: StoredChoice | null): boolean {
  if (!stored) return false;
  return same(server.id, stored.serverId) || same(server.name, stored.name) || same(server.config_url, stored.configUrl);
}

function firstGroupWith(groups: readonly CountryGroup[], hit: (s: ServerEntry) => boolean): CountryGroup | undefined {
  return groups.find((g) => g.cities.some((c) => c.servers.some(hit)));
}

/** The group opened on arrival: the stored server's by id, else by name, else the first. */
export function initialGroup(groups: readonly CountryGroup[], stored: StoredChoice | null): CountryGroup | null {
  if (groups.length === 0) return null;
  if (stored) {
    const byId = firstGroupWith(groups, (s) => same(s.id, stored.serverId));
    if (byId) return byId;
    const byName = firstGroupWith(groups, (s) => same(s.name, stored.name));
    if (byName) return byName;
  }
  return groups[0];
}

export const hasProfileUrl = (s: ServerEntry) => text(s.config_url).trim() !== "";

/** One server of the whole list with a profile URL, uniformly at random; none when no server has one. */
export function pickFastest(servers: readonly ServerEntry[], random: () => number = Math.random): ServerEntry | null {
  const candidates = servers.filter(hasProfileUrl);
  if (candidates.length === 0) return null;
  const i = Math.min(candidates.length - 1, Math.floor(random() * candidates.length));
  return candidates[i];
}
