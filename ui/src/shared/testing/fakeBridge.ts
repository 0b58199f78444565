// An in-memory stand-in for the bridge module in unit tables: the store file
// and the secret store, each step of which can be made to fail.
//
//   vi.mock("../bridge", async () => (await import("../testing/fakeBridge")).fakeBridgeModule);
import type { Json, SecretKey } from "../bridge";

export type StoreStep = "load" | "get" | "set" | "delete" | "save";
export type SecretStep = "read" | "write" | "delete";

function makeFake() {
  return {
    inShell: true,
    file: new Map<string, Json>(),
    secrets: new Map<SecretKey, string>(),
    failStore: new Set<StoreStep>(),
    failSecret: new Set<SecretStep>(),
    /** One step for one key only, as "write quelmar_vpn_password". */
    failSecretFor: new Set<string>(),
    /** Milliseconds before each secret-store answer. */
    secretDelayMs: 0,
    /** Store reads answered only once their promise settles, by key. */
    storeGetHeld: new Map<string, Promise<void>>(),
    /** Every call in order, as "name key". */
    calls: [] as string[],
    notifyFails: false,
    permissionGranted: true,
    reset(): void {
      this.inShell = true;
      this.file.clear();
      this.secrets.clear();
      this.failStore.clear();
      this.failSecret.clear();
      this.failSecretFor.clear();
      this.secretDelayMs = 0;
      this.storeGetHeld.clear();
      this.calls.length = 0;
      this.notifyFails = false;
      this.permissionGranted = true;
    },
  };
}

// One instance however often the modules under test are reloaded.
const holder = globalThis as { __qvpnFakeBridge?: ReturnType<typeof makeFake> };
export const fake = (holder.__qvpnFakeBridge ??= makeFake());

function storeStep(step: StoreStep, detail = ""): void {
  fake.calls.push(`store.${step}${detail ? " " + detail : ""}`);
  if (fake.failStore.has(step)) throw `store.${step} failed`;
}
async function secretStep(step: SecretStep, key: SecretKey): Promise<void> {
  fake.calls.push(`${step}_secret ${key}`);
  if (fake.secretDelayMs) await new Promise((r) => setTimeout(r, fake.secretDelayMs));
  if (fake.failSecret.has(step) || fake.failSecretFor.has(`${step} ${key}`)) throw "the secret store is not reachable";
}

const RID = 7;
const clone = (v: Json): Json => JSON.parse(JSON.stringify(v)) as Json;

export const fakeBridgeModule = {
  get inShell(): boolean {
    return fake.inShell;
  },
  store: {
    load: async (path: string) => {
      storeStep("load", path);
      return RID;
    },
    get: async (rid: number, key: string) => {
      storeStep("get", key);
      if (rid !== RID) throw "bad rid";
      await fake.storeGetHeld.get(key);
      return fake.file.has(key) ? [clone(fake.file.get(key)!), true] : [null, false];
    },
    set: async (_rid: number, key: string, value: Json) => {
      storeStep("set", key);
      fake.file.set(key, clone(value));
      return null;
    },
    delete: async (_rid: number, key: string) => {
      storeStep("delete", key);
      return fake.file.delete(key);
    },
    save: async () => {
      storeStep("save");
      return null;
    },
  },
  readSecret: async (key: SecretKey) => {
    await secretStep("read", key);
    return fake.secrets.get(key) ?? null;
  },
  writeSecret: async (key: SecretKey, value: string) => {
    await secretStep("write", key);
    fake.secrets.set(key, value);
    return null;
  },
  deleteSecret: async (key: SecretKey) => {
    await secretStep("delete", key);
    fake.secrets.delete(key);
    return null;
  },
  notification: {
    isPermissionGranted: async () => {
      fake.calls.push("notification.is_permission_granted");
      return fake.permissionGranted;
    },
    requestPermission: async () => {
      fake.calls.push("notification.request_permission");
      return fake.permissionGranted ? "granted" : "denied";
    },
    notify: async (title: string, body?: string) => {
      fake.calls.push(`notification.notify ${title} :: ${body ?? ""}`);
      if (fake.notifyFails) throw "the notification service is not running";
      return null;
    },
  },
};
