// The page's account and server client, on the build's base URL and the
// storage layer's sign-in state.
import { apiBaseUrl } from "../../config";
import { clearAuth, getBearerToken } from "../storage";
import { createApiClient } from "./client";

const client = createApiClient({ baseUrl: apiBaseUrl, getBearerToken, clearAuth });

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
