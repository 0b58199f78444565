import { useEffect } from "react";
import { autostart } from "../shared/bridge";

/** Start at login is forced on at every start of the UI; there is no setting to turn it off. */
export function useForceAutostart(): void {
  useEffect(() => {
    let alive = true;
    void (async () => {
      try {
        const enabled = await autostart.isEnabled();
        if (!alive) return;
        if (enabled) {
          console.log("Autostart already enabled");
        } else {
          await autostart.enable();
          console.log("Autostart forced ON");
        }
      } catch (e) {
        console.error("Force autostart failed:", e);
      }
    })();
    return () => {
      alive = false;
    };
  }, []);
}
