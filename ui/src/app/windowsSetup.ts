import type { WindowsSetupStatus } from "../shared/bridge";

/** What the Linux program answers; also what the gate assumes when the call fails. */
export const windowsSetupFallback: WindowsSetupStatus = {
  supported: false,
  ready: true,
  openvpn_installed: true,
  helper_running: true,
  message: "Windows setup is not required on this platform.",
};

export type GateView = "waiting" | "routes" | "setup";

export function gateView(status: WindowsSetupStatus | null, checking: boolean): GateView {
  if (checking && !status) return "waiting";
  if (!status || !status.supported || status.ready) return "routes";
  return "setup";
}

export function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}
