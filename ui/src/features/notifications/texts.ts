// What the notices say, and the engine's log lines the policy follows.

export interface Notice {
  title: string;
  body: string;
}

export const notices = {
  lost: { title: "Quelmar VPN lost connection", body: "Reconnecting in the background..." },
  waiting: {
    title: "Quelmar VPN is waiting for internet",
    body: "The VPN will reconnect automatically when your network returns.",
  },
  restored: { title: "Quelmar VPN is connected again", body: "Your VPN tunnel has been restored." },
  failed: { title: "Quelmar VPN could not reconnect", body: "Open Quelmar VPN to retry." },
} as const satisfies Record<string, Notice>;

export function connectedToNotice(serverName: string): Notice {
  const name = serverName.trim();
  return {
    title: "Quelmar VPN",
    body: name === "" ? "Connected to your selected server." : `Connected to ${name}.`,
  };
}

/** The engine starts rebuilding the tunnel on its own. */
export const REBUILDING_LINE = "[ui] Quelmar VPN is rebuilding the connection on the current network.";
/** One attempt of that rebuild failed. */
export const RECONNECT_FAILED_LINE = "[ui] Automatic reconnect failed:";
