import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { inShell } from "../../shared/bridge";
import { changeKillSwitch, killSwitchChange, readKillSwitch } from "./ProfileScreenActions";
import { killSwitchFailedText, killSwitchOnSignedOutText } from "./ProfileScreenDisplay";
import { Switch } from "./Switch";
import "./ProfileScreen.css";

/**
 * For a user without a login while the engine reports the kill switch on:
 * however the sign-in ended (a rejected token among others), it blocks the
 * internet outside the tunnel and the account service with it, so no sign-in
 * could work. It says so and offers the profile screen's own switch to turn it
 * off; nothing else turns protection off, only the user.
 */
export function KillSwitchNotice() {
  const [on, setOn] = useState(false);
  const [busy, setBusy] = useState(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    if (inShell) {
      void (async () => {
        const running = killSwitchChange();
        const state = running ? (await running.outcome).on : await readKillSwitch();
        if (shown.current) setOn(state === true);
      })();
    }
    return () => {
      shown.current = false;
    };
  }, []);

  const turnOff = async () => {
    const running = changeKillSwitch(false);
    if (running === null) return;
    setBusy(true);
    const outcome = await running;
    if (!shown.current) return;
    flushSync(() => {
      setOn(outcome.on);
      setBusy(false);
    });
    if ("error" in outcome) window.alert(killSwitchFailedText(outcome.error));
  };

  if (!on) return null;
  return (
    <div className="kill-switch-notice" role="status">
      <p className="kill-switch-notice__text">{killSwitchOnSignedOutText}</p>
      <Switch on={on} busy={busy} label="Kill switch" onClick={() => void turnOff()} />
    </div>
  );
}
