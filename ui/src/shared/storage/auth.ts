// Sign-in data: the bearer token, the account number and the OpenVPN
// credentials as secrets, the device name as an ordinary value.
import { inShell, type SecretKey } from "../bridge";
import { localGet, localRemove, localSet } from "./browserStorage";
import { accountWritesOpen, closeAccountWrites, openAccountWrites } from "./accountWrites";
import { announceAuthChanged } from "./events";
import { legacyLocalSecretKeys, localKeys, secretKeys, storeKeys } from "./keys";
import { forgetSecrets, readSecrets, storeSecrets, storeSecretsTogether } from "./secrets";
import { storeGet, storeUpdate, warnStoreFile } from "./storeFile";

export interface VpnCredentials {
  username: string;
  password: string;
}

const nonEmpty = (key: SecretKey) => (v: Partial<Record<SecretKey, string>>) => !!v[key];

async function readOne(key: SecretKey): Promise<string | null> {
  const v = await readSecrets([key], nonEmpty(key));
  return v?.[key] ?? null;
}

/** The bearer token, untrimmed, or null. */
export function getBearerToken(): Promise<string | null> {
  return readOne(secretKeys.bearerToken);
}

export function getAccountNumber(): Promise<string | null> {
  return readOne(secretKeys.accountNumber);
}

export async function getDeviceName(): Promise<string | null> {
  if (inShell) {
    try {
      const v = await storeGet(storeKeys.deviceName);
      // The store file answered: its word is final, even when it holds nothing.
      return typeof v === "string" && v !== "" ? v : null;
    } catch (e) {
      warnStoreFile(e);
    }
  }
  return localGet(localKeys.deviceName);
}

/** The OpenVPN user name and password, both trimmed and non-empty, or null. */
export async function getVpnCredentials(): Promise<VpnCredentials | null> {
  const { vpnUsername: u, vpnPassword: p } = secretKeys;
  const pair = await readSecrets(
    [u, p],
    (v) => !!v[u]?.trim() && !!v[p]?.trim(),
    true, // silent: the connect path asks for these on every attempt
  );
  if (!pair) return null;
  return { username: pair[u]!.trim(), password: pair[p]!.trim() };
}

const isFilled = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

/**
 * Stores a fresh sign-in. Fails only when the credentials record is missing
 * or lacks either value (a connect could never use it); then nothing is written.
 */
export async function saveAuth(
  token: string,
  deviceName: string,
  credentials: VpnCredentials | null | undefined,
  accountNumber?: string | null,
): Promise<void> {
  if (!credentials || typeof credentials !== "object" || !isFilled(credentials.username) || !isFilled(credentials.password)) {
    throw new Error("the sign-in reply holds no VPN credentials");
  }
  const newAccountNumber = typeof accountNumber === "string" && accountNumber !== "";
  await storeSecrets({
    [secretKeys.bearerToken]: token,
    ...(newAccountNumber ? { [secretKeys.accountNumber]: accountNumber } : {}),
  });
  // A connect needs both in one place.
  await storeSecretsTogether({
    [secretKeys.vpnUsername]: credentials.username,
    [secretKeys.vpnPassword]: credentials.password,
  });

  // Copies an earlier release left in the store file or browser storage are
  // stale now; an earlier account number stays unless a new one came.
  const stale: SecretKey[] = [
    secretKeys.bearerToken,
    secretKeys.vpnUsername,
    secretKeys.vpnPassword,
    ...(newAccountNumber ? [secretKeys.accountNumber] : []),
  ];
  const device = typeof deviceName === "string" ? deviceName : "";
  let savedInFile = false;
  if (inShell) {
    try {
      await storeUpdate([[storeKeys.deviceName, device]], stale);
      savedInFile = true;
    } catch (e) {
      warnStoreFile(e);
    }
  }
  if (!savedInFile) localSet(localKeys.deviceName, device);
  for (const key of stale) localRemove(legacyLocalSecretKeys[key]);
  openAccountWrites();
  announceAuthChanged();
}

/** Keeps the account service's home reply for the next start; nothing once a sign-out has begun. */
export function saveHomeCache(text: string): void {
  if (accountWritesOpen()) localSet(localKeys.homeCache, text);
}

/**
 * Forgets the sign-in. The chosen server's browser-storage copies survive it.
 * Resolves to whether the sign-in is gone: a secret store that refuses the
 * deletes (a locked keyring) keeps the token, and the user is then still
 * signed in, whatever was removed elsewhere.
 */
export async function clearAuth(): Promise<boolean> {
  closeAccountWrites();
  for (const key of [
    localKeys.homeCache,
    legacyLocalSecretKeys.bearer_token,
    localKeys.deviceName,
    legacyLocalSecretKeys.account_number,
    legacyLocalSecretKeys.quelmar_vpn_username,
    legacyLocalSecretKeys.quelmar_vpn_password,
    localKeys.autoConnect,
  ]) {
    localRemove(key);
  }
  await forgetSecrets(Object.values(secretKeys));
  if (inShell) {
    try {
      await storeUpdate(
        [],
        [
          secretKeys.bearerToken,
          storeKeys.deviceName,
          secretKeys.accountNumber,
          secretKeys.vpnUsername,
          secretKeys.vpnPassword,
          storeKeys.autoConnect,
          storeKeys.selectedServer,
        ],
      );
    } catch (e) {
      warnStoreFile(e);
    }
  }
  const gone = (await getBearerToken()) === null;
  if (!gone) openAccountWrites();
  announceAuthChanged();
  return gone;
}
