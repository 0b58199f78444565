// The storage layer: everything the page remembers between starts, wherever it
// lives. No operation rejects, `saveAuth` without credentials or over a login
// in a locked keyring aside.
export { inShell } from "../bridge";
export { clearAuth, getDeviceName, LoginLockedError, saveAuth, saveHomeCache } from "./auth";
export { bearerTokenLocked, getAccountNumber, loginLocked, getBearerToken, getVpnCredentials, type VpnCredentials } from "./secrets";
export { getAutoConnect, setAutoConnect } from "./autoConnect";
export {
  getSelectedServer,
  normalizeCountryCode,
  saveSelectedServer,
  type SelectedServer,
} from "./selectedServer";
export { localGet, localRemove, localSet } from "./browserStorage";
export { AUTH_CHANGED_EVENT, SELECTED_SERVER_EVENT, localKeys, otherLocalKeys } from "./keys";
