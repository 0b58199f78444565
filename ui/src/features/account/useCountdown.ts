import { useCallback, useEffect, useState } from "react";

/**
 * A whole number of seconds counted down once a second; null when none runs.
 * Its timer belongs to the screen and stops when the screen is left.
 */
export function useCountdown() {
  // A fresh object on every start, so that a restart at the same number restarts the second too.
  const [left, setLeft] = useState<{ n: number } | null>(null);

  useEffect(() => {
    if (left === null) return;
    const t = setTimeout(() => setLeft(left.n - 1 > 0 ? { n: left.n - 1 } : null), 1_000);
    return () => clearTimeout(t);
  }, [left]);

  /** A wait of 0 (or less) starts no countdown. */
  const start = useCallback((seconds: number) => setLeft(seconds > 0 ? { n: seconds } : null), []);

  return { seconds: left?.n ?? null, running: left !== null, start };
}
