import type { ReactNode } from "react";
import { useRoutePath } from "../shared/routePath";
import "./AppFrame.css";

/** Only the path decides the background; the connection status plays no part. */
export function frameBackground(path: string): string {
  return path === "/dashboard" ? "/icons/dashboard-bg.png" : "/icons/bg-blue.png";
}

export function AppFrame({ children }: { children: ReactNode }) {
  const pathname = useRoutePath();
  return (
    <div className="app-backdrop">
      <div className="app-frame" style={{ backgroundImage: `url(${frameBackground(pathname)})` }}>
        {children}
      </div>
    </div>
  );
}
