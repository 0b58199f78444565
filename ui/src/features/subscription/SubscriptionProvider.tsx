import { createContext, useContext, useMemo, type ReactNode } from "react";

// The subscription state's shape. This provider only holds the empty state:
// fetching, the poll and the reminders come with the subscription feature.
export interface SubscriptionState {
  user: Record<string, unknown> | null;
  subscription: Record<string, unknown> | null;
  isLoading: boolean;
  error: string | null;
  refreshSubscription: () => Promise<void>;
  startPolling: () => void;
}

const SubscriptionContext = createContext<SubscriptionState | null>(null);

export function SubscriptionProvider({ children }: { children: ReactNode }) {
  const value = useMemo<SubscriptionState>(
    () => ({
      user: null,
      subscription: null,
      isLoading: false,
      error: null,
      refreshSubscription: async () => {},
      startPolling: () => {},
    }),
    [],
  );
  return <SubscriptionContext.Provider value={value}>{children}</SubscriptionContext.Provider>;
}

export function useSubscription(): SubscriptionState {
  const ctx = useContext(SubscriptionContext);
  if (!ctx) throw new Error("useSubscription must be used within SubscriptionProvider");
  return ctx;
}
