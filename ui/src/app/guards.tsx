import { useEffect, useState, type ReactNode } from "react";
import { Navigate } from "react-router";
import { AUTH_CHANGED_EVENT, getBearerToken } from "../shared/storage";

/** Whether a non-empty bearer token exists: undefined until the first read. */
export function useTokenPresence(): boolean | undefined {
  const [present, setPresent] = useState<boolean | undefined>(undefined);
  useEffect(() => {
    let alive = true;
    // Each read bears a number: a slow older read never overwrites a newer one.
    let latest = 0;
    const read = () => {
      const n = ++latest;
      void getBearerToken().then((token) => {
        if (alive && n === latest) setPresent(typeof token === "string" && token !== "");
      });
    };
    read();
    window.addEventListener(AUTH_CHANGED_EVENT, read);
    return () => {
      alive = false;
      window.removeEventListener(AUTH_CHANGED_EVENT, read);
    };
  }, []);
  return present;
}

/** A signed-out user goes to the welcome screen. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const present = useTokenPresence();
  if (present === undefined) return null;
  return present ? <>{children}</> : <Navigate to="/welcome" replace />;
}

/** A signed-in user goes to the connection screen. */
export function RedirectIfAuthenticated({ children }: { children: ReactNode }) {
  const present = useTokenPresence();
  if (present === undefined) return null;
  return present ? <Navigate to="/dashboard" replace /> : <>{children}</>;
}

export function RootRedirect() {
  const present = useTokenPresence();
  if (present === undefined) return null;
  return <Navigate to={present ? "/dashboard" : "/welcome"} replace />;
}
