import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { vpn, type WindowsSetupStatus } from "../shared/bridge";
import { errorText, gateView, windowsSetupFallback } from "./windowsSetup";
import { WindowsSetupPage, WindowsSetupWaiting } from "./WindowsSetupPage";

/** Holds the routes back while the Windows setup is incomplete; on Linux it lets them through at once. */
export function WindowsSetupGate({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState<WindowsSetupStatus | null>(null);
  const [checking, setChecking] = useState(true);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const mounted = useRef(true);

  const check = useCallback(async () => {
    setChecking(true);
    setError(null);
    try {
      const s = await vpn.windowsSetupStatus();
      if (mounted.current) setStatus(s);
    } catch (e) {
      if (mounted.current) {
        setError(errorText(e));
        setStatus(windowsSetupFallback);
      }
    } finally {
      if (mounted.current) setChecking(false);
    }
  }, []);

  const start = useCallback(async () => {
    setStarting(true);
    setError(null);
    try {
      const s = await vpn.windowsSetupStart();
      if (mounted.current) setStatus(s);
    } catch (e) {
      await check();
      if (mounted.current) setError(errorText(e));
    } finally {
      if (mounted.current) setStarting(false);
    }
  }, [check]);

  useEffect(() => {
    mounted.current = true;
    void check();
    return () => {
      mounted.current = false;
    };
  }, [check]);

  const view = gateView(status, checking);
  if (view === "waiting") return <WindowsSetupWaiting />;
  if (view === "routes") return <>{children}</>;
  return (
    <WindowsSetupPage
      status={status!}
      starting={starting}
      error={error}
      onContinue={() => void start()}
      onCheckAgain={() => void check()}
    />
  );
}
