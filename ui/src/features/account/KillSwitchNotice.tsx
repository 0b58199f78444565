import { useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { inShell, listen, vpn } from "../../shared/bridge";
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
 * While the kill switch is on, the tunnel's state is followed, so a tunnel
 * that goes down brings the notice up.
 */
export function KillSwitchNotice() {
  const [on, setOn] = useState<boolean | null>(inShell ? null : false);
  // The engine's status while the kill switch is on; undefined until it is known.
  const [tunnel, setTunnel] = useState<string | null | undefined>(undefined);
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

  // The tunnel matters only while the kill switch is on: followed then.
  // Listening first, then asking: a change between the two is not lost, and
  // the answer never overwrites an event that came after it.
  const following = on === true;
  useEffect(() => {
    if (!following) return;
    let live = true;
    let heard = false;
    const stop = listen<string>("vpn-status", (e) => {
      heard = true;
      if (live) setTunnel(typeof e.payload === "string" ? e.payload : null);
    }).catch(() => null);
    void stop.then(async () => {
      let status: string | null = null;
      try {
        status = await vpn.status();
      } catch {
        // unknown: the tunnel counts as not up
      }
      if (live && !heard) setTunnel(status);
    });
    return () => {
      live = false;
      void stop.then((unlisten) => unlisten?.()).catch(() => {});
    };
  }, [following]);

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

  // Until the answers it needs are in, the notice is undecided; the mark says which.
  if (on === null || (on && tunnel === undefined)) return <span hidden data-kill-switch-notice="undecided" />;
  if (!killSwitchNoticeShown(on, tunnel ?? null)) return <span hidden data-kill-switch-notice="not shown" />;
  return (
    <div className="kill-switch-notice" role="status" data-kill-switch-notice="shown">
      <p className="kill-switch-notice__text">{killSwitchOnSignedOutText}</p>
      <Switch on={on} busy={busy} label="Kill switch" onClick={() => void turnOff()} />
    </div>
  );
}
