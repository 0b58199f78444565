// The profile screen's calls to the program: the kill switch and signing out.
// Both end with the engine's own word on the kill switch, so the screen never
// shows a state the engine is not in.
import { defaultProfileUrl } from "../../config";
import { inShell, vpn } from "../../shared/bridge";
import { killSwitchProfileFor } from "../../shared/profileSource";
import { clearAuth, getSelectedServer } from "../../shared/storage";

/** The engine's kill-switch state, or null when it cannot be read. */
export async function readKillSwitch(): Promise<boolean | null> {
  try {
    return Boolean(await vpn.killSwitchEnabled());
  } catch {
    return null;
  }
}

/** The profile the kill switch is built from: the chosen server's by the connect's own rule, else the default one. */
async function killSwitchProfile(): Promise<string> {
  let server = null;
  try {
    server = await getSelectedServer();
  } catch {
    // no server chosen
  }
  return killSwitchProfileFor(server, defaultProfileUrl);
}

export interface KillSwitchOutcome {
  /** What the switch shows now. */
  on: boolean;
  /** The engine's refusal, when there was one. */
  error?: unknown;
}

// One change at a time for the page, not for one showing of the screen: a
// screen left and opened again during a slow change must not start a second
// one beside it.
let changing: { on: boolean; outcome: Promise<KillSwitchOutcome> } | null = null;

/** The change on its way, if any: the state asked for and what it will end in. */
export function killSwitchChange(): { on: boolean; outcome: Promise<KillSwitchOutcome> } | null {
  return changing;
}

/** Starts a change, or gives null while another one runs. */
export function changeKillSwitch(on: boolean): Promise<KillSwitchOutcome> | null {
  if (changing !== null) return null;
  const outcome = askKillSwitch(on).finally(() => {
    changing = null;
  });
  changing = { on, outcome };
  return outcome;
}

/** Asks the engine for the new state and then reads back the state it is in. */
async function askKillSwitch(on: boolean): Promise<KillSwitchOutcome> {
  let error: unknown;
  let failed = false;
  try {
    await vpn.setKillSwitch(on ? { enabled: true, config_path: await killSwitchProfile() } : { enabled: false, config_path: null });
  } catch (e) {
    failed = true;
    error = e;
    console.error("Kill switch error (raw):", e);
  }
  const actual = await readKillSwitch();
  const shown = actual ?? (failed ? !on : on);
  return failed ? { on: shown, error } : { on: shown };
}

export type SignOutOutcome =
  | { signedOut: true }
  | { signedOut: false; why: "kill switch"; error: unknown }
  // The kill switch was turned off on the way: what the engine says it is now, or null.
  | { signedOut: false; why: "login kept"; killSwitch: boolean | null };

/**
 * Stops the tunnel, turns the kill switch off and forgets the login, then
 * restarts the page at the welcome screen. While the kill switch stays on
 * after a failed disable, the login is kept: without it the user could reach
 * neither the internet nor the account service to sign in again.
 *
 * The tunnel goes down through the connection's own disconnect, which ignores
 * a failure: a connect still on its way (a slow credentials read, a reconnect's
 * pause) must send nothing after it, or the tunnel would come up once the
 * login is gone. A tray Connect can still start one while the kill switch and
 * the login are being removed, so the tunnel is taken down once more when the
 * login is gone: by then the tray's Connect is no longer followed.
 */
export async function signOut(disconnect: () => Promise<void>, restart: () => void): Promise<SignOutOutcome> {
  if (inShell) {
    await disconnect();
    try {
      await vpn.setKillSwitch({ enabled: false, config_path: null });
    } catch (e) {
      if ((await readKillSwitch()) === true) return { signedOut: false, why: "kill switch", error: e };
    }
  }
  // A secret store that refuses the deletes keeps the login: the page would
  // restart signed in, as if nothing had been asked. The switch is off by
  // then: the disable succeeded, or left it not reported on.
  if (!(await clearAuth()))
    return { signedOut: false, why: "login kept", killSwitch: inShell ? ((await readKillSwitch()) ?? false) : null };
  if (inShell) await disconnect();
  restart();
  return { signedOut: true };
}

/** The page starts afresh at the welcome screen: every context, timer and poll with it. */
export function restartAtWelcome(): void {
  window.location.hash = "#/welcome";
  window.location.reload();
}
