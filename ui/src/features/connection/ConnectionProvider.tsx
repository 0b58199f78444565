import { createContext, useContext, useMemo, useState, type ReactNode } from "react";

export interface ConnectionState {
  /** The engine's status text as the connection screen last set it. */
  status: string;
  setStatus: (status: string) => void;
  isConnected: boolean;
}

const ConnectionContext = createContext<ConnectionState | null>(null);

/** The UI's shared connection status; it lives with the page and starts "disconnected". */
export function ConnectionProvider({ children }: { children: ReactNode }) {
  const [status, setStatus] = useState("disconnected");
  const value = useMemo(() => ({ status, setStatus, isConnected: status === "connected" }), [status]);
  return <ConnectionContext.Provider value={value}>{children}</ConnectionContext.Provider>;
}

export function useConnection(): ConnectionState {
  const ctx = useContext(ConnectionContext);
  if (!ctx) throw new Error("useConnection must be used within ConnectionProvider");
  return ctx;
}
