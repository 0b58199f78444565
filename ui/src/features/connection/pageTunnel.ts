// The page's one owner of the tunnel commands, shared by the connection side
// and by the two callers outside it: the sign-out and the subscription's end.
import { defaultProfileUrl } from "../../config";
import { inShell, vpn } from "../../shared/bridge";
import { getSelectedServer, getVpnCredentials, localSet, saveSelectedServer } from "../../shared/storage";
import { suppressLossNotices } from "../notifications";
import { createTunnel, type TunnelDeps } from "./tunnel";

// Where a pick's server is kept: the one store for the tunnel and the screen.
export const storeChoice: TunnelDeps["storeChoice"] = (c) =>
  saveSelectedServer(c.name, c.configUrl, c.countryCode, c.serverId, c.profileUrl);

export const pageTunnel = createTunnel({
  inShell,
  vpn,
  getVpnCredentials,
  getSelectedServer,
  storeChoice,
  flagStore: { set: localSet },
  suppressLossNotices: () => suppressLossNotices(),
  defaultProfile: defaultProfileUrl,
  wait: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
});
