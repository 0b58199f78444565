// The list the screen shows: the fresh cache at once, then the refresh. An
// answer that arrives after the screen was left is dropped.
import { useEffect, useState } from "react";
import { fetchServerList, type ServerEntry } from "../../shared/api";
import { groupServersByCountry, type CountryGroup } from "./grouping";
import { cacheNeedsWrite, readFreshCache, writeCache, type ServerCache } from "./serverCache";

export interface ServerListState {
  servers: readonly ServerEntry[];
  groups: readonly CountryGroup[];
  loading: boolean;
  refreshing: boolean;
  error: string | null;
}

const empty = { servers: [], groups: [] };

/** `arrival` names the navigation entry: a new one loads again. */
export function useServerList(arrival: string): ServerListState {
  const [state, setState] = useState<ServerListState>({ ...empty, loading: true, refreshing: false, error: null });

  useEffect(() => {
    let alive = true;
    let shown: ServerCache | null = readFreshCache();
    if (shown) {
      try {
        setState({ servers: shown.servers, groups: groupServersByCountry(shown.servers), loading: false, refreshing: true, error: null });
      } catch {
        shown = null; // a damaged cache counts as none
      }
    }
    if (!shown) setState((s) => ({ ...s, loading: true }));

    (async () => {
      let next: Partial<ServerListState> = {};
      try {
        const answer: unknown = await fetchServerList();
        if (!alive) return;
        if (answer === null || answer === undefined || (Array.isArray(answer) && answer.length === 0)) {
          if (!shown) next = { ...empty, error: "No servers available" };
        } else {
          if (!Array.isArray(answer)) throw new TypeError("the server list is not a list");
          const list = answer as ServerEntry[];
          const groups = groupServersByCountry(list);
          if (cacheNeedsWrite(shown, list)) writeCache(list);
          next = { servers: list, groups, error: null };
        }
      } catch (e) {
        if (!alive) return;
        console.error("Server list refresh failed:", e);
        if (!shown) next = { ...empty, error: "Failed to load server list" };
      }
      setState((s) => ({ ...s, ...next, loading: false, refreshing: false }));
    })();

    return () => {
      alive = false;
    };
  }, [arrival]);

  return state;
}
