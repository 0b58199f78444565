// The server selection screen: the servers grouped by country and city, a
// country search, a pick or a "Fastest" draw, and the hand-over to the
// connection screen, which connects to the choice at once.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import type { ServerEntry } from "../../shared/api";
import { flagSrc, showGenericFlagOnError } from "../../shared/flags";
import { getSelectedServer } from "../../shared/storage";
import { ScreenFrame, Spinner } from "../../shared/ui";
import { normalizeMapCode } from "../map/view";
import {
  countrySearch,
  initialGroup,
  isSelected,
  pickFastest,
  type CountryGroup,
  type StoredChoice,
} from "./grouping";
import { errorText } from "../../shared/errorText";
import { useConnection } from "../connection/ConnectionProvider";
import { useServerList } from "./useServerList";
import "./ChangeLocationScreen.css";

const FASTEST = "fastest" as const;
type Selecting = ServerEntry | typeof FASTEST | null;

/** Navigation state the connection screen reads on arrival. */
export interface HandOverState {
  focusCountryCode: string | null;
  connectNow: true;
  /** The pick's wish, numbered at the pick: a Disconnect after it supersedes the connect. */
  wish: number;
}

const trimmed = (v: unknown) => (typeof v === "string" ? v.trim() : v === null || v === undefined ? "" : String(v).trim());

function useStoredChoice(arrival: string): { stored: StoredChoice | null; read: boolean } {
  const [choice, setChoice] = useState<{ stored: StoredChoice | null; read: boolean }>({ stored: null, read: false });
  useEffect(() => {
    let alive = true;
    getSelectedServer().then((s) => {
      if (!alive) return;
      const stored = s ? { name: trimmed(s.name), configUrl: trimmed(s.configUrl), serverId: trimmed(s.serverId) } : null;
      setChoice({ stored, read: true });
    });
    return () => {
      alive = false;
    };
  }, [arrival]);
  return choice;
}

/**
 * Scrolls the list so that the group's header is 8 px below its top, or the
 * stored server sits in its middle. The group opens over 300 ms: while it is
 * still opening, a server far down a long group lies below the end of what the
 * list can scroll to yet, so the scroll is taken up again once it has opened.
 */
function scrollToChoice(list: HTMLElement, groupId: string, serverId: string) {
  const top = (el: Element) => el.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
  const group = list.querySelector(`[data-group-id="${CSS.escape(groupId)}"]`);
  const header = group?.querySelector(".server-group__header");
  const row = serverId === "" ? null : list.querySelector(`[data-server-id="${CSS.escape(serverId)}"]`);
  let y: number | null = header ? top(header) - 8 : null;
  if (row) y = top(row) - (list.clientHeight - row.getBoundingClientRect().height) / 2;
  if (y === null) return;
  list.scrollTo({ top: Math.max(0, y), behavior: "smooth" });
  const body = group?.querySelector(".server-group__body");
  if (body && y > list.scrollHeight - list.clientHeight) {
    body.addEventListener("transitionend", () => scrollToChoice(list, groupId, serverId), { once: true });
  }
}

export function ChangeLocationScreen() {
  const navigate = useNavigate();
  const { controller } = useConnection();
  const arrival = useLocation().key;
  const { servers, groups, loading, refreshing, error } = useServerList(arrival);
  const { stored, read } = useStoredChoice(arrival);
  const [search, setSearch] = useState("");
  // The group open is the arrival's (the stored server's, else the first)
  // until the user toggles one; from then on the screen opens or closes
  // nothing by itself, so no late read can undo the user's click.
  const [toggled, setToggled] = useState<{ arrival: string; open: string | null } | null>(null);
  const [selecting, setSelecting] = useState<Selecting>(null);
  const openedOnArrival = useRef<{ arrival: string; open: string | null } | null>(null);
  const list = useRef<HTMLDivElement>(null);
  const scrollTimer = useRef<ReturnType<typeof setTimeout>>(undefined);

  // A keystroke filters 40-odd names and re-renders only the groups it shows
  // or hides: the groups are memoised and their callbacks keep their identity.
  // A group the search leaves out stays mounted, hidden, so that emptying the
  // search after a filter shows them again without building them anew.
  const searchCountries = useMemo(() => countrySearch(groups), [groups]);
  const shown = useMemo(() => new Set(searchCountries(search)), [searchCountries, search]);
  // The list waits for the stored choice too: the arrival's opening is drawn with it.
  const listShown = !loading && error === null && read;
  if (listShown && groups.length > 0 && openedOnArrival.current?.arrival !== arrival) {
    openedOnArrival.current = { arrival, open: initialGroup(groups, stored)?.id ?? null };
  }
  const arrivalOpen = openedOnArrival.current?.arrival === arrival ? openedOnArrival.current.open : null;
  const expanded = toggled?.arrival === arrival ? toggled.open : arrivalOpen;

  // The arrival's group is brought into view once drawn.
  useEffect(() => {
    if (arrivalOpen === null) return;
    // A refresh that lands meanwhile does not cancel it; leaving the screen does.
    scrollTimer.current = setTimeout(() => {
      if (list.current) scrollToChoice(list.current, arrivalOpen, stored?.serverId ?? "");
    }, 140);
    // eslint-disable-next-line react-hooks/exhaustive-deps -- once per arrival's opening
  }, [arrivalOpen, arrival]);
  useEffect(() => () => clearTimeout(scrollTimer.current), []);

  async function choose(server: ServerEntry, countryCode: unknown, failure: string, log: string) {
    try {
      const wish = await controller.pick({
        name: server.name,
        configUrl: server.config_url,
        countryCode: typeof countryCode === "string" ? countryCode : null,
        serverId: server.id ?? null,
      });
      // A newer wish since the pick: nothing connects to it.
      if (wish === null) return navigate("/dashboard");
      const state: HandOverState = { focusCountryCode: normalizeMapCode(countryCode), connectNow: true, wish };
      navigate("/dashboard", { state });
    } catch (e) {
      console.error(log, e);
      window.alert(`${failure}\n\n${errorText(e)}`);
      navigate("/dashboard");
    }
  }

  async function pickServer(server: ServerEntry, group: CountryGroup) {
    if (selecting !== null || !server.config_url) return;
    setSelecting(server);
    try {
      await choose(server, group.countryCode, "Could not select server.", "Failed to select server:");
    } finally {
      setSelecting(null);
    }
  }

  async function pickFastestServer() {
    if (selecting !== null || loading || error !== null) return;
    const server = pickFastest(servers);
    if (!server) {
      window.alert("No server available for Fastest.");
      return;
    }
    setSelecting(FASTEST);
    try {
      await choose(server, server.country, "Could not select fastest server.", "Fastest select failed:");
    } finally {
      setSelecting(null);
    }
  }

  const latestPick = useRef(pickServer);
  useLayoutEffect(() => {
    latestPick.current = pickServer;
  });
  const onPick = useCallback((s: ServerEntry, group: CountryGroup) => latestPick.current(s, group), []);
  const shownOpen = useRef({ arrival, expanded });
  useLayoutEffect(() => {
    shownOpen.current = { arrival, expanded };
  });
  const onToggle = useCallback((id: string) => {
    // Toggles what the user sees now.
    const { arrival: now, expanded: open } = shownOpen.current;
    setToggled({ arrival: now, open: open === id ? null : id });
  }, []);

  const busy = selecting !== null;

  return (
    <ScreenFrame title="Change Location" onBack={() => navigate("/dashboard")}>
      <div className="server-screen">
        <label className="server-search">
          <img src="/icons/search.svg" alt="" />
          <input
            type="text"
            placeholder="Search for country"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            aria-label="Search for country"
          />
        </label>
        <div className="server-list custom-scrollbar" ref={list}>
          {error !== null && !loading ? (
            <p className="server-list__error">{error}</p>
          ) : !listShown ? (
            <LoadingBlock />
          ) : (
            <>
              <div className="server-list__top">
                {refreshing ? (
                  <>
                    <span>Updating server list…</span>
                    <Spinner outline />
                  </>
                ) : null}
              </div>
              {shown.size === 0 ? <p className="server-list__none">No servers found</p> : null}
              <button type="button" className="server-fastest" disabled={busy} onClick={pickFastestServer}>
                <img src="/icons/world-check.svg" alt="" className="server-fastest__icon" />
                <span className="server-fastest__label">Fastest</span>
                {selecting === FASTEST ? <SelectingTag /> : null}
                <img src="/icons/right-arrow.svg" alt="" className="server-fastest__arrow" />
              </button>
              {groups.map((group) => (
                <ServerGroup
                  key={group.id}
                  group={group}
                  hidden={!shown.has(group)}
                  open={expanded === group.id}
                  busy={busy}
                  selecting={selecting}
                  stored={stored}
                  onToggle={onToggle}
                  onPick={onPick}
                />
              ))}
            </>
          )}
        </div>
      </div>
    </ScreenFrame>
  );
}

function SelectingTag() {
  return (
    <span className="server-tag server-tag--selecting">
      Selecting… <Spinner outline />
    </span>
  );
}

interface ServerGroupProps {
  group: CountryGroup;
  /** Left out by the search. */
  hidden: boolean;
  open: boolean;
  busy: boolean;
  selecting: Selecting;
  stored: StoredChoice | null;
  onToggle(groupId: string): void;
  onPick(server: ServerEntry, group: CountryGroup): void;
}

const ServerGroup = memo(function ServerGroup({ group, hidden, open, busy, selecting, stored, onToggle, onPick }: ServerGroupProps) {
  // The rows of a group are made the first time it opens and then kept, so
  // that it closes with its transition; a closed group that was never open
  // carries only its header (its body is empty, as a closed body looks).
  const [rows, setRows] = useState(open);
  if (open && !rows) setRows(true);
  return (
    <section className={open ? "server-group server-group--open" : "server-group"} data-group-id={group.id} hidden={hidden}>
      <button type="button" className="server-group__header" disabled={busy} onClick={() => onToggle(group.id)} aria-expanded={open}>
        <img className="server-group__flag" src={flagSrc(group.countryCode)} onError={showGenericFlagOnError} alt="" />
        <span className="server-group__name">{group.name}</span>
        <span className="server-group__chevron">
          <img src="/icons/back.svg" alt="" />
        </span>
      </button>
      {/* A closed group's rows are out of reach: not focusable, not clickable, not read out. */}
      <div className="server-group__body" aria-hidden={!open} inert={!open}>
        <div className="server-group__inner">
          {rows ? <GroupRows group={group} open={open} busy={busy} selecting={selecting} stored={stored} onPick={onPick} /> : null}
        </div>
      </div>
    </section>
  );
});

function GroupRows({ group, open, busy, selecting, stored, onPick }: Omit<ServerGroupProps, "onToggle" | "hidden">) {
  return (
    <>
      {group.cities.map((city) => (
        <div key={city.name} className="server-city">
          <div className="server-city__name">
            <span className="server-dot" />
            {city.name}
          </div>
          {city.servers.map((server, i) => {
            const mine = selecting === server;
            const usable = !!server.config_url && (!busy || mine);
            return (
              <button
                type="button"
                key={`${trimmed(server.id)}-${i}`}
                className={usable || mine ? "server-row" : "server-row server-row--dimmed"}
                data-server-id={trimmed(server.id)}
                tabIndex={open ? 0 : -1}
                aria-disabled={!usable}
                onClick={() => usable && !busy && onPick(server, group)}
              >
                <span className="server-dot" />
                <span className="server-row__name">{server.name}</span>
                {mine ? (
                  <SelectingTag />
                ) : isSelected(server, stored) ? (
                  <span className="server-tag server-tag--selected">Selected</span>
                ) : null}
              </button>
            );
          })}
        </div>
      ))}
    </>
  );
}

function LoadingBlock() {
  return (
    <div className="server-loading" role="status">
      <div className="server-loading__head">
        <span className="server-loading__ring" />
        <div>
          <p className="server-loading__title">Loading servers</p>
          <p className="server-loading__sub">Fetching locations…</p>
        </div>
      </div>
      {[52, 56, 56, 56, 56].map((h, i) => (
        <div key={i} className="server-placeholder" style={{ height: h }} />
      ))}
    </div>
  );
}
