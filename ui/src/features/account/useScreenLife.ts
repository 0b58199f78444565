import { useCallback, useEffect, useRef } from "react";

/**
 * What a screen may still do once its user has left it: nothing. `later` runs
 * an action after a delay unless the screen is left first; `whileShown` runs
 * it only while the screen is still shown (for replies that arrive late).
 */
export function useScreenLife() {
  const shown = useRef(false);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    shown.current = true;
    const pending = timers.current;
    return () => {
      shown.current = false;
      for (const t of pending) clearTimeout(t);
      pending.clear();
    };
  }, []);

  const whileShown = useCallback((action: () => void) => {
    if (shown.current) action();
  }, []);

  const later = useCallback((ms: number, action: () => void) => {
    if (!shown.current) return;
    const t = setTimeout(() => {
      timers.current.delete(t);
      if (shown.current) action();
    }, ms);
    timers.current.add(t);
  }, []);

  return { later, whileShown };
}
