import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { useLocation, useNavigate } from "react-router";
import { inShell } from "../../shared/bridge";
import { fetchServerList } from "../../shared/api";
import { flagSrc, showGenericFlagOnError } from "../../shared/flags";
import { getAccountNumber, getDeviceName, getSelectedServer, type SelectedServer } from "../../shared/storage";
import { PillButton } from "../../shared/ui";
import { useSubscription } from "../subscription/SubscriptionProvider";
import { UpdateSheet } from "../update/UpdateSheet";
import { useUpdateOffer } from "../update/useUpdateOffer";
import { useConnection } from "./ConnectionProvider";
import type { ScreenContext } from "./controller";
import { connectRefusedByExpiry, daysChip, isNewUserQuery, isOneClickWelcome, statusView } from "./rules";
import { ExpiredSheet, WelcomeSheet } from "./Sheets";
import { StatusOrb } from "./StatusOrb";
import { WorldMapSlot } from "./WorldMapSlot";
import "./DashboardScreen.css";

/** How long the map holds a just-picked country before it shows the selected one. */
export const FOCUS_MS = 1_400;

interface ArrivalState {
  focusCountryCode?: unknown;
  connectNow?: unknown;
  /** The number of the pick's wish, carried from the server screen. */
  wish?: unknown;
  /** The number of a tray action's wish, asked on another screen. */
  trayWish?: unknown;
}

/** The wish a navigation entry brings to be run once: a tray action's from another screen, or a just-picked server's. */
function requestOf(s: ArrivalState | null): number | null {
  if (typeof s?.trayWish === "number") return s.trayWish;
  return s?.connectNow === true && typeof s.wish === "number" ? s.wish : null;
}

/** The home screen of a signed-in user: status, days left, location and the one main button over the map. */
export function DashboardScreen() {
  const { status, eventsReady, lastError, controller } = useConnection();
  const { subscription } = useSubscription();
  const location = useLocation();
  const navigate = useNavigate();
  const arrival = location.state as ArrivalState | null;
  const { key, pathname, search } = location;

  const [selected, setSelected] = useState<SelectedServer | null>(null);
  const [accountNumber, setAccountNumber] = useState<string | null>(null);
  const [deviceName, setDeviceName] = useState<string | null>(null);
  const [focusCode, setFocusCode] = useState<string | null>(null);
  const [arrivals, setArrivals] = useState(0);
  const [sheet, setSheet] = useState<"welcome" | "expired" | null>(null);

  const expired = connectRefusedByExpiry(subscription);
  const view = statusView(status);
  const chip = daysChip(subscription);

  // What the connection context borrows while this screen is shown; read at call time.
  const live = useRef({ expired, name: selected?.name ?? null });
  useLayoutEffect(() => {
    live.current = { expired, name: selected?.name ?? null };
  }, [expired, selected]);
  const [ctx] = useState<ScreenContext>(() => ({
    expired: () => live.current.expired,
    showExpired: () => setSheet("expired"),
    shownName: () => live.current.name,
  }));
  // Attached and detached with the screen's own elements: a tray action that
  // finds the screen in the document is handled here, never one that finds
  // it gone.
  useLayoutEffect(() => controller.attachScreen(ctx), [controller, ctx]);

  const [updateState, updateOffer] = useUpdateOffer(location.key, controller.disconnectForRestart);

  // Mounted: warm the server list for the location screen.
  useEffect(() => {
    void fetchServerList().then(
      (list) => {
        if (list === null) console.warn("Failed to prefetch server list:", "no list");
      },
      (e) => console.warn("Failed to prefetch server list:", e),
    );
  }, []);

  // Every arrival, the replacement of a handled request included.
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const focusOnArrival = typeof arrival?.focusCountryCode === "string" ? arrival.focusCountryCode.trim() : "";
  useEffect(() => {
    let gone = false;
    controller.readFlags();
    void getSelectedServer().then((s) => {
      if (!gone) setSelected(s);
    });
    const code = focusOnArrival;
    if (code !== "") {
      setFocusCode(code);
      setArrivals((n) => n + 1);
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
      focusTimer.current = setTimeout(() => {
        focusTimer.current = null;
        setFocusCode(null);
      }, FOCUS_MS);
    }
    return () => {
      gone = true;
    };
  }, [key, focusOnArrival, controller]);
  useEffect(
    () => () => {
      if (focusTimer.current !== null) clearTimeout(focusTimer.current);
    },
    [],
  );

  // Mounted, and whenever the query changes: the account facts, and the welcome
  // after a one-click registration (the chosen server is read on every arrival, above).
  useEffect(() => {
    let gone = false;
    void (async () => {
      const [number, device] = await Promise.all([getAccountNumber(), getDeviceName()]);
      if (gone) return;
      setAccountNumber(number);
      setDeviceName(device);
      if (!isOneClickWelcome(location.search)) return;
      await controller.welcomeNewUser();
      if (gone) return;
      setSheet("welcome");
      navigate({ pathname: location.pathname, search: "" }, { replace: true, state: location.state });
    })();
    return () => {
      gone = true;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [location.search]);

  // Shown with the events followed: catch up with the engine.
  useEffect(() => {
    if (eventsReady) void controller.syncStatus();
  }, [eventsReady, controller]);

  // A wish carried by this navigation entry, run once (its record says
  // whether it was taken): the entry is replaced by one without it, so going
  // back to it asks nothing again.
  const request = requestOf(arrival);
  useEffect(() => {
    if (!inShell || !eventsReady || request === null) return;
    navigate({ pathname, search }, { replace: true, state: null });
    void controller.arrived(request, ctx);
  }, [eventsReady, request, key, pathname, search, navigate, controller, ctx]);

  // Auto-connect: on showing, and again when the expiry or the query changes.
  useEffect(() => {
    if (!inShell || !eventsReady) return;
    void controller.autoConnect(ctx, isNewUserQuery(location.search));
  }, [eventsReady, expired, location.search, controller, ctx]);

  const busyLook = view.look === "busy";
  return (
    <div className="dashboard" data-route="/dashboard" data-status={status}>
      <div className="dashboard__map">
        <WorldMapSlot
          height={640}
          focusCountryCode={focusCode}
          selectedCountryCode={selected?.countryCode ?? null}
          animationCounter={arrivals}
          status={status}
        />
      </div>
      <div className="dashboard__shade" />
      <div className={`dashboard__tint dashboard__tint--${view.look}`} />
      <div className="dashboard__content">
        <header className="dashboard__header">
          <div className="dashboard__brand">
            <img className="dashboard__logo" src="/icons/dashboard-icon.svg" alt="Quelmar VPN" />
            <span className="dashboard__name">Quelmar VPN</span>
          </div>
          <div className="dashboard__account">
            <button type="button" className="dashboard__days" style={{ color: chip.color }} onClick={() => navigate("/profile")}>
              {chip.text}
            </button>
            <button type="button" className="dashboard__profile" onClick={() => navigate("/profile")} aria-label="Profile">
              <img src="/icons/user.svg" alt="" />
            </button>
          </div>
        </header>
        <p className="dashboard__device">
          Device Name: <span className="dashboard__device-name">{deviceName ?? "N/A"}</span>
        </p>
        <div className="dashboard__badge-row">
          <span className="dashboard__badge">
            {view.look === "connected" && <img className="dashboard__badge-icon" src="/icons/secured.svg" alt="" />}
            {view.look === "disconnected" && <img className="dashboard__badge-icon" src="/icons/unsecured.svg" alt="" />}
            <span className="dashboard__badge-text">{view.badge}</span>
          </span>
        </div>
        {view.look === "disconnected" && lastError !== null ? (
          <p className="dashboard__error" role="alert">
            {lastError}
          </p>
        ) : null}
        <div className="dashboard__orb">
          <StatusOrb look={view.look} />
        </div>
        <div className="dashboard__actions">
          <button type="button" className="dashboard__location" onClick={() => navigate("/change-location")}>
            <span className="dashboard__location-text">
              <span className="dashboard__location-caption">Fastest Server</span>
              <span className="dashboard__location-row">
                <img
                  className="dashboard__flag"
                  src={flagSrc(selected?.countryCode, { ukAsGb: true })}
                  onError={showGenericFlagOnError}
                  alt=""
                />
                <span className="dashboard__location-name">{selected?.name ?? "Select Location"}</span>
              </span>
            </span>
            <img className="dashboard__arrow" src="/icons/right-arrow.svg" alt="" />
          </button>
          <PillButton
            fullWidth
            variant="primary"
            className={`dashboard__main dashboard__main--${status === "connected" ? "connected" : busyLook ? "busy" : "disconnected"}`}
            disabled={view.buttonDisabled}
            onClick={() => void controller.toggle(ctx)}
          >
            {busyLook && <span className="dashboard__spinner" aria-hidden="true" />}
            {view.button}
          </PillButton>
        </div>
      </div>
      {sheet === "welcome" && <WelcomeSheet accountNumber={accountNumber} onClose={() => setSheet(null)} />}
      {sheet === "expired" && <ExpiredSheet onClose={() => setSheet(null)} />}
      <UpdateSheet state={updateState} offer={updateOffer} />
    </div>
  );
}
