import { createContext, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useLocation } from "react-router";
import { routePath } from "../../shared/routePath";
import type { SubscriptionInfo } from "../../shared/api";
import { createSubscriptionController, emptySnapshot, type SubscriptionController } from "./controller";

export interface SubscriptionState {
  user: Record<string, unknown> | null;
  subscription: SubscriptionInfo | null;
  isLoading: boolean;
  error: string | null;
  refreshSubscription: () => Promise<void>;
  startPolling: () => void;
}

const SubscriptionContext = createContext<SubscriptionState | null>(null);

/**
 * The account's home data for the whole UI. It must sit inside the router:
 * entering the connection screen refreshes it.
 */
export function SubscriptionProvider({ children }: { children: ReactNode }) {
  const [snapshot, setSnapshot] = useState(emptySnapshot);
  const controller = useRef<SubscriptionController | null>(null);
  const location = useLocation();

  useEffect(() => {
    const c = createSubscriptionController(setSnapshot);
    controller.current = c;
    void c.start();
    const onFocus = () => c.cameToForeground();
    const onVisibility = () => {
      if (document.visibilityState === "visible") c.cameToForeground();
    };
    window.addEventListener("focus", onFocus);
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      window.removeEventListener("focus", onFocus);
      document.removeEventListener("visibilitychange", onVisibility);
      c.stop();
      if (controller.current === c) controller.current = null;
    };
  }, []);

  // Every navigation has its own key, also one to the path already shown.
  useEffect(() => {
    controller.current?.routeChanged(routePath(location.pathname));
  }, [location.key, location.pathname]);

  const value = useMemo<SubscriptionState>(
    () => ({
      ...snapshot,
      refreshSubscription: () => controller.current?.refreshSubscription() ?? Promise.resolve(),
      startPolling: () => controller.current?.startPolling(),
    }),
    [snapshot],
  );
  return <SubscriptionContext.Provider value={value}>{children}</SubscriptionContext.Provider>;
}

export function useSubscription(): SubscriptionState {
  const ctx = useContext(SubscriptionContext);
  if (!ctx) throw new Error("useSubscription must be used within SubscriptionProvider");
  return ctx;
}
