import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { inShell, listen, vpn, type UnlistenFn } from "../../shared/bridge";
import { changeKillSwitch, killSwitchChange, readKillSwitch } from "./ProfileScreenActions";
import { killSwitchFailedText, killSwitchOnSignedOutText } from "./ProfileScreenDisplay";
import { Switch } from "./Switch";
import "./ProfileScreen.css";

/**
 * Whether the notice shows: the kill switch blocks the internet outside the
 * tunnel, so only while no tunnel is up does it keep the account service out
 * of reach. Through a tunnel that is up, signing in works.
 */
export const killSwitchNoticeShown = (killSwitchOn: boolean, tunnelStatus: string | null): boolean =>
  killSwitchOn && tunnelStatus !== "connected";

/**
 * For a user without a login while the engine reports the kill switch on and
 * no tunnel is up: however the sign-in ended (a rejected token among others),
 * it blocks the internet outside the tunnel and the account service with it,
 * so no sign-in could work. It says so and offers the profile screen's own
 * switch to turn it off; nothing else turns protection off, only the user.
 * The tunnel's state is followed while the notice is on screen, so a tunnel
 * that goes down brings it up.
 */
export function KillSwitchNotice() {
  const [on, setOn] = useState<boolean | null>(inShell ? null : false);
  const [tunnel, setTunnel] = useState<string | null | undefined>(inShell ? undefined : null);
  const [busy, setBusy] = useState(false);
  const shown = useRef(true);

  useEffect(() => {
    shown.current = true;
    let stop: Promise<UnlistenFn | null> = Promise.resolve(null);
    if (inShell) {
      void (async () => {
        const running = killSwitchChange();
        const state = running ? (await running.outcome).on : await readKillSwitch();
        if (shown.current) setOn(state === true);
      })();
      // Listening first, then asking: a change between the two is not lost,
      // and the answer never overwrites an event that came after it.
      let heard = false;
      stop = listen<string>("vpn-status", (e) => {
        heard = true;
        if (shown.current) setTunnel(typeof e.payload === "string" ? e.payload : null);
      }).catch(() => null);
      void stop.then(async () => {
        let status: string | null = null;
        try {
          status = await vpn.status();
        } catch {
          // unknown: the tunnel counts as not up
        }
        if (shown.current && !heard) setTunnel(status);
      });
    }
    return () => {
      shown.current = false;
      void stop.then((unlisten) => unlisten?.()).catch(() => {});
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

  // Until both answers are in, the notice is undecided; the mark says which.
  if (on === null || tunnel === undefined) return <span hidden data-kill-switch-notice="undecided" />;
  if (!killSwitchNoticeShown(on, tunnel)) return <span hidden data-kill-switch-notice="not shown" />;
  return (
    <div className="kill-switch-notice" role="status" data-kill-switch-notice="shown">
      <p className="kill-switch-notice__text">{killSwitchOnSignedOutText}</p>
      <Switch on={on} busy={busy} label="Kill switch" onClick={() => void turnOff()} />
    </div>
  );
}
