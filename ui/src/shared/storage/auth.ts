// Sign-in data: the bearer token, the account number and the OpenVPN
// credentials as secrets (read in secrets.ts), the device name as an ordinary
// value.
import { inShell, type SecretKey } from "../bridge";
import { localGet, localRemove, localSet } from "./browserStorage";
import { accountWritable, loginRemoved, loginStored, type SignInId } from "../signInState";
import { announceAuthChanged } from "./events";
import { legacyLocalSecretKeys, localKeys, secretKeys, storeKeys } from "./keys";
import { loginLocked, removeSecret, storeSecrets, storeSecretsTogether, type VpnCredentials } from "./secrets";
import { storeGet, storeUpdate, warnStoreFile } from "./storeFile";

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

const isFilled = (v: unknown): v is string => typeof v === "string" && v.trim() !== "";

/**
 * A sign-in refused because a login is stored in a locked keyring: no write
 * replaces it there, and after an unlock it would come back in the new one's
 * place.
 */
export class LoginLockedError extends Error {
  constructor() {
    super("a login is stored in a locked keyring");
  }
}

/**
 * Stores a fresh sign-in. Fails when the credentials record is missing or
 * lacks either value (a connect could never use it), and with
 * `LoginLockedError` over a login stored in a locked keyring; then nothing is
 * written.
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
  if (await loginLocked()) throw new LoginLockedError();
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
  loginStored();
  announceAuthChanged();
}

/** Keeps the account service's home reply for the next start, unless the sign-in it was asked for has ended. */
export function saveHomeCache(text: string, askedFor: SignInId): void {
  if (accountWritable(askedFor)) localSet(localKeys.homeCache, text);
}

// The bearer token goes last: while any other secret stays, the token stays
// with it and the page stays signed in, so no half-removed login ever looks
// like a sign-out (an account number left behind would be shown, copied and
// signed in with as the next user's own).
const secretsInRemovalOrder = [
  secretKeys.accountNumber,
  secretKeys.vpnUsername,
  secretKeys.vpnPassword,
  secretKeys.bearerToken,
] as const;

/**
 * Signs out. In this order:
 * 1. The four secrets, one at a time, the bearer token last. Each counts as
 *    gone only when its delete succeeded or a read answered that the secret
 *    store holds none. The first one not known gone ends the sign-out: it and
 *    those after it stay, the user's settings with them, and the answer is
 *    false (the user is still signed in).
 * 2. The login is gone: from here on nothing of it is written back.
 * 3. Browser storage: the home cache, the device name and the auto-connect
 *    setting. The chosen server's copies there survive.
 * 4. The store file: copies an earlier release left of the secrets, the device
 *    name, the auto-connect setting and the chosen server; a failure only warns.
 * 5. The page hears of it ("quelmar:auth-changed"), only when the login is
 *    gone: a login kept is no sign-in change, and a guard that read the token
 *    anew from an unreachable keyring would take the user for signed out.
 * The answer is whether the login is gone.
 */
export async function clearAuth(): Promise<boolean> {
  for (const key of secretsInRemovalOrder) if (!(await removeSecret(key))) return false;
  loginRemoved();
  for (const key of [localKeys.homeCache, localKeys.deviceName, localKeys.autoConnect]) localRemove(key);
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
  announceAuthChanged();
  return true;
}
