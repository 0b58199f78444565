// The four sign-in secrets. They live in the desktop's secret store; when it
// cannot be reached (and always outside the program's window) they are held in
// this page's memory only, never in the store file or browser storage.
//
// An earlier release kept them in the store file or in browser storage. A value
// found there is moved into the secret store, and removed from where it was
// found only once the secret store has taken it: the account number alone signs
// a user in, so dropping it while the secret store is unreachable would sign
// the user out for good at the next start.
import { deleteSecret, inShell, readSecret, writeSecret, type SecretKey } from "../bridge";
import { localGet, localRemove } from "./browserStorage";
import { legacyLocalSecretKeys, secretKeys } from "./keys";
import { storeGet, storeUpdate, warnStoreFile } from "./storeFile";

const held = new Map<SecretKey, string>();

// Reads on their way, by the keys they read. Readers of the same keys share
// one: a value found in a legacy place is moved while the read runs, and a
// second read beside it would miss it in both places. A write or delete ends
// the sharing, so that no reader after it gets an answer from before it.
const reading = new Map<string, Promise<Found>>();

type Values = Partial<Record<SecretKey, string>>;
/**
 * A read's answer: the values, none, or `"locked"`: the secret store holds one
 * of them in a locked keyring. That is neither absent nor a reason to take an
 * older copy from elsewhere, which after an unlock would stand beside it.
 */
type Found = Values | null | "locked";
/** How a place's values count: single secrets need a non-empty text, the credentials pair a non-blank one. */
type Accept = (values: Values) => boolean;

// The program's word for a secret that is stored but cannot be read or
// removed while the keyring is locked; "absent" is another answer.
const LOCKED = "the keyring is locked";
const isLockedAnswer = (e: unknown): boolean => typeof e === "string" && e.includes(LOCKED);

async function fromSecretStore(keys: readonly SecretKey[]): Promise<{ values: Values; locked: boolean }> {
  const values: Values = {};
  let locked = false;
  if (!inShell) return { values, locked };
  for (const key of keys) {
    try {
      const v = await readSecret(key);
      if (typeof v === "string") values[key] = v;
    } catch (e) {
      // locked: the value is there; unreachable for this call: the next place answers
      locked ||= isLockedAnswer(e);
    }
  }
  return { values, locked };
}

function fromMemory(keys: readonly SecretKey[]): Values {
  const out: Values = {};
  for (const key of keys) {
    const v = held.get(key);
    if (v !== undefined) out[key] = v;
  }
  return out;
}

async function fromStoreFile(keys: readonly SecretKey[], quiet: boolean): Promise<Values | null> {
  if (!inShell) return null;
  const out: Values = {};
  try {
    for (const key of keys) {
      const v = await storeGet(key);
      if (typeof v === "string") out[key] = v;
    }
  } catch (e) {
    if (!quiet) warnStoreFile(e);
    return null;
  }
  return out;
}

function fromBrowserStorage(keys: readonly SecretKey[]): Values {
  const out: Values = {};
  for (const key of keys) {
    const v = localGet(legacyLocalSecretKeys[key]);
    if (v !== null) out[key] = v;
  }
  return out;
}

/** Writes each secret to the secret store; those it does not take are held in memory. */
export async function storeSecrets(values: Values): Promise<boolean> {
  reading.clear();
  let all = true;
  for (const [key, value] of Object.entries(values) as [SecretKey, string][]) {
    let written = false;
    if (inShell) {
      try {
        await writeSecret(key, value);
        written = true;
      } catch {
        // unreachable: held in memory below
      }
    }
    if (written) held.delete(key);
    else held.set(key, value);
    all &&= written;
  }
  return all;
}

/**
 * Writes secrets that are only of use together (the OpenVPN user name and
 * password): when the secret store does not take them all, all are held in
 * memory and none is left there, so that no half of a pair, nor a half of an
 * earlier pair beside it, is ever read as the pair.
 */
export async function storeSecretsTogether(values: Values): Promise<boolean> {
  if (await storeSecrets(values)) return true;
  const keys = Object.keys(values) as SecretKey[];
  for (const key of keys) {
    if (inShell) {
      try {
        await deleteSecret(key);
      } catch {
        // unreachable: memory, read before the secret store, holds the pair
      }
    }
    held.set(key, values[key]!);
  }
  return false;
}

/** Moves values found in a legacy place into the secret store. */
async function moveFromLegacy(values: Values, quiet: boolean): Promise<void> {
  if (!(await storeSecretsTogether(values))) return; // they stay where they were found
  const keys = Object.keys(values) as SecretKey[];
  if (inShell) {
    try {
      await storeUpdate([], keys);
    } catch (e) {
      if (!quiet) warnStoreFile(e);
    }
  }
  for (const key of keys) localRemove(legacyLocalSecretKeys[key]);
}

/**
 * Reads secrets from the first place whose values `accept` takes: memory, the
 * secret store, the store file, browser storage. A secret store that answers
 * one of them locked ends the search with `"locked"`.
 */
export function readSecrets(keys: readonly SecretKey[], accept: Accept, quiet = false): Promise<Found> {
  const id = keys.join(" ");
  const running = reading.get(id);
  if (running) return running;
  const read = readFromPlaces(keys, accept, quiet).finally(() => {
    if (reading.get(id) === read) reading.delete(id);
  });
  reading.set(id, read);
  return read;
}

async function readFromPlaces(keys: readonly SecretKey[], accept: Accept, quiet: boolean): Promise<Found> {
  // Memory holds only what the secret store refused, so it is never older.
  const memory = fromMemory(keys);
  if (accept(memory)) return memory;
  const secretStore = await fromSecretStore(keys);
  if (accept(secretStore.values)) return secretStore.values;
  if (secretStore.locked) return "locked";
  const file = await fromStoreFile(keys, quiet);
  const legacy = file && accept(file) ? file : fromBrowserStorage(keys);
  if (!accept(legacy)) return null;
  const found: Values = {};
  for (const key of keys) if (legacy[key] !== undefined) found[key] = legacy[key];
  await moveFromLegacy(found, quiet);
  return found;
}

/**
 * Removes one secret and answers whether it is known to be gone: its delete
 * succeeded, or a read answered that the secret store holds none. A failed
 * read knows nothing. Only a secret known gone loses its copies in memory and
 * browser storage too; any other stays where it was, as if nothing was asked.
 */
export async function removeSecret(key: SecretKey): Promise<boolean> {
  reading.clear();
  if (inShell && !(await goneFromSecretStore(key))) return false;
  held.delete(key);
  localRemove(legacyLocalSecretKeys[key]);
  return true;
}

async function goneFromSecretStore(key: SecretKey): Promise<boolean> {
  try {
    await deleteSecret(key);
    return true;
  } catch {
    // refused (a locked keyring) or unreachable: ask whether it is there at all
  }
  try {
    return (await readSecret(key)) === null;
  } catch {
    return false;
  }
}

// The sign-in secrets as the page reads them.

export interface VpnCredentials {
  username: string;
  password: string;
}

const nonEmpty = (key: SecretKey) => (v: Partial<Record<SecretKey, string>>) => !!v[key];

/** Whether the secret store answers that the secret is there, locked. */
export async function secretLocked(key: SecretKey): Promise<boolean> {
  if (!inShell) return false;
  try {
    await readSecret(key);
    return false;
  } catch (e) {
    return isLockedAnswer(e);
  }
}

/** Whether any secret of a login is stored in a locked keyring: a new login written now would not replace it. */
export async function loginLocked(): Promise<boolean> {
  for (const key of Object.values(secretKeys)) if (await secretLocked(key)) return true;
  return false;
}

/** Whether the bearer token is stored in a locked keyring, so that no read gives it. */
export const bearerTokenLocked = (): Promise<boolean> => secretLocked(secretKeys.bearerToken);

async function readOne(key: SecretKey): Promise<string | null | "locked"> {
  const v = await readSecrets([key], nonEmpty(key));
  return v === "locked" ? v : (v?.[key] ?? null);
}

/** The bearer token, untrimmed; null when there is none or it cannot be read (see `readBearerToken`). */
export async function getBearerToken(): Promise<string | null> {
  const v = await readOne(secretKeys.bearerToken);
  return v === "locked" ? null : v;
}

/** The bearer token, untrimmed, or null, or `"locked"`: one is stored in a locked keyring. */
export const readBearerToken = (): Promise<string | null | "locked"> => readOne(secretKeys.bearerToken);

export async function getAccountNumber(): Promise<string | null> {
  const v = await readOne(secretKeys.accountNumber);
  return v === "locked" ? null : v;
}

/** The OpenVPN user name and password, both trimmed and non-empty, or null. */
export async function getVpnCredentials(): Promise<VpnCredentials | null> {
  const { vpnUsername: u, vpnPassword: p } = secretKeys;
  const pair = await readSecrets(
    [u, p],
    (v) => !!v[u]?.trim() && !!v[p]?.trim(),
    true, // silent: the connect path asks for these on every attempt
  );
  if (!pair || pair === "locked") return null;
  return { username: pair[u]!.trim(), password: pair[p]!.trim() };
}
