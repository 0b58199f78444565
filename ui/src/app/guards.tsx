import type { ReactNode } from "react";
import { Navigate } from "react-router";
import { LeavesOnSignIn, useSignedIn } from "../shared/signInState";

/** A signed-out user goes to the welcome screen. */
export function RequireAuth({ children }: { children: ReactNode }) {
  const present = useSignedIn();
  if (present === undefined) return null;
  return present ? <>{children}</> : <Navigate to="/welcome" replace />;
}

/** A signed-in user goes to the connection screen. */
export function RedirectIfAuthenticated({ children }: { children: ReactNode }) {
  const present = useSignedIn();
  if (present === undefined) return null;
  return present ? <Navigate to="/dashboard" replace /> : <LeavesOnSignIn.Provider value={true}>{children}</LeavesOnSignIn.Provider>;
}

export function RootRedirect() {
  const present = useSignedIn();
  if (present === undefined) return null;
  return <Navigate to={present ? "/dashboard" : "/welcome"} replace />;
}
