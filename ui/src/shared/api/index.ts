// The page's account and server client, on the build's base URL and the
// storage layer's sign-in state.
import { apiBaseUrl } from "../../config";
import { bearerTokenLocked, clearAuth, getBearerToken } from "../storage";
import { createApiClient } from "./client";

/** Shown when the service has rejected the login and the keyring refuses to give it up. */
export const rejectedLoginKeptText =
  "The account service no longer accepts this login, and the login could not be removed from the system's keyring: you are still logged in. Unlock the keyring, then log out again.";

const client = createApiClient({
  baseUrl: apiBaseUrl,
  getBearerToken,
  bearerTokenLocked,
  clearAuth,
  signOutKept: () => window.alert(rejectedLoginKeptText),
});

export const {
  loginWithEmail,
  registerWithEmail,
  registerWithAccountNumber,
  loginWithAccountNumber,
  sendResetCode,
  verifyResetCode,
  updatePassword,
  fetchHomeData,
  fetchServerList,
} = client;

export { createApiClient, paths, REQUEST_TIMEOUT_MS, SERVER_LIST_MEMO_MS, type ApiClient } from "./client";
export * from "./types";
