import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore, type ReactNode } from "react";
import { useInRouterContext, useNavigate } from "react-router";
import { defaultProfileUrl } from "../../config";
import { inShell, listen, vpn } from "../../shared/bridge";
import { currentSignIn, followSignIn } from "../../shared/signInState";
import {
  getAutoConnect,
  getSelectedServer,
  getVpnCredentials,
  localGet,
  localSet,
} from "../../shared/storage";
import {
  ensureNotificationPermission,
  notifyConnectedTo,
  notifyLogLine,
  notifyOnce,
  notifyStatusChange,
  suppressLossNotices,
} from "../notifications";
import { createConnectionController, type ConnectionController, type ConnectionDeps } from "./controller";
import { pageTunnel, storeChoice } from "./pageTunnel";

export interface ConnectionState {
  /** The engine's status text as this context last set it. */
  status: string;
  setStatus: (status: string) => void;
  isConnected: boolean;
  /** The native events are followed (a signed-in user inside the program's window). */
  eventsReady: boolean;
  manualDisabled: boolean;
  hasConnectedOnce: boolean;
  /** The text of the last failed connect, shown on the connection screen while disconnected. */
  lastError: string | null;
  /** The operations behind the connection screen and the tray. */
  controller: ConnectionController;
}

/** Navigation state by which a tray action elsewhere reaches the connection screen: the number of its wish, which holds the action. */
export interface TrayActionState {
  trayWish: number;
}

const ConnectionContext = createContext<ConnectionState | null>(null);

const pageDeps = (): ConnectionDeps => ({
  inShell,
  vpn,
  listen,
  getVpnCredentials,
  getSelectedServer,
  getAutoConnect,
  storeChoice,
  notices: {
    notifyOnce,
    notifyStatusChange,
    notifyLogLine,
    notifyConnectedTo,
    suppressLossNotices,
    ensureNotificationPermission,
  },
  flagStore: { get: localGet, set: localSet },
  defaultProfile: defaultProfileUrl,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  tunnel: pageTunnel,
});

/** Sends tray Connect and Reconnect that arrive on another screen to the connection screen. */
function TrayNavigation({ controller }: { controller: ConnectionController }) {
  const navigate = useNavigate();
  useEffect(() => {
    controller.setOpenScreen((wish) => navigate("/dashboard", { state: { trayWish: wish } satisfies TrayActionState }));
    return () => controller.setOpenScreen(() => {});
  }, [controller, navigate]);
  return null;
}

/**
 * The UI's connection status and the native events of a signed-in user. It
 * follows `vpn-status`, `vpn-log` and the tray while any screen is shown and
 * stops when the user signs out; it starts "disconnected" with every page load.
 */
export function ConnectionProvider({ children, deps }: { children: ReactNode; deps?: ConnectionDeps }) {
  const [controller] = useState(() => createConnectionController(deps ?? pageDeps()));
  const snap = useSyncExternalStore(controller.subscribe, controller.snapshot);
  const inRouter = useInRouterContext();

  // Listening follows the page's one sign-in state.
  useEffect(() => {
    const follow = () => {
      const signedIn = currentSignIn();
      if (signedIn === true) controller.start();
      else if (signedIn === false) controller.stop();
    };
    const unfollow = followSignIn(follow);
    follow();
    return () => {
      unfollow();
      controller.stop();
    };
  }, [controller]);

  const value = useMemo<ConnectionState>(
    () => ({
      status: snap.status,
      setStatus: controller.setStatus,
      isConnected: snap.status === "connected",
      eventsReady: snap.eventsReady,
      manualDisabled: snap.manualDisabled,
      hasConnectedOnce: snap.hasConnectedOnce,
      lastError: snap.lastError,
      controller,
    }),
    [snap, controller],
  );
  return (
    <ConnectionContext.Provider value={value}>
      {inRouter && <TrayNavigation controller={controller} />}
      {children}
    </ConnectionContext.Provider>
  );
}

export function useConnection(): ConnectionState {
  const ctx = useContext(ConnectionContext);
  if (!ctx) throw new Error("useConnection must be used within ConnectionProvider");
  return ctx;
}
