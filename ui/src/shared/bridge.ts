// The page's side of the native bridge.
//
// A command call is one script message with a reply: {cmd, args}. The program
// answers with a JSON text envelope, {"ok":true,"value":...} or
// {"ok":false,"error":"..."}, so that the promise resolves with the command's
// JSON result or rejects with its plain error text.
//
// Events come the other way: the program calls window.__QVPN_BRIDGE__.dispatch
// with a batch of [event, payload] pairs, in the order they were sent.

export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
export type EventName =
  | "vpn-status"
  | "vpn-log"
  | "tray-open"
  | "tray-connect"
  | "tray-reconnect"
  | "tray-disconnect"
  | "tray-quit";

export interface BridgeEvent<T = Json> {
  event: string;
  id: number;
  payload: T;
}
export type EventHandler<T = Json> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => Promise<void>;

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}
interface NativeWindow {
  webkit?: { messageHandlers?: { qvpn?: MessageHandler } };
  __QVPN_BRIDGE__?: { dispatch(batch: [string, Json][]): void };
}

type Envelope = { ok: true; value: Json } | { ok: false; error: string };

function handler(): MessageHandler | undefined {
  return (window as unknown as NativeWindow).webkit?.messageHandlers?.qvpn;
}

/**
 * Whether the page runs inside the program's window, tested once when the
 * script loads. `__QVPN_BRIDGE__` below is made by this module itself, so only
 * the program's own message handler counts.
 */
export const inShell: boolean = handler() !== undefined;

/** Calls a native command; rejects with the command's plain error text. */
export async function invoke<T = Json>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const h = handler();
  if (!h) throw "the native bridge is not available";
  let raw: unknown;
  try {
    raw = await h.postMessage({ cmd, args });
  } catch (e) {
    throw e instanceof Error ? e.message : String(e);
  }
  const env = envelopeOf(raw);
  if (env === null) throw `malformed reply to ${cmd}`;
  if (env.ok) return env.value as T;
  throw env.error;
}

/** The reply's envelope, or null when it is none. */
function envelopeOf(raw: unknown): Envelope | null {
  let v: unknown;
  try {
    v = JSON.parse(String(raw));
  } catch {
    return null;
  }
  if (typeof v !== "object" || v === null) return null;
  const e = v as { ok?: unknown; value?: unknown; error?: unknown };
  if (e.ok === true && "value" in e) return e as Envelope;
  if (e.ok === false && typeof e.error === "string") return e as Envelope;
  return null;
}

const listeners = new Map<number, { event: string; handler: EventHandler<any> }>();

// Listens still waiting for their id: an event the program sends before the
// reply is kept here and handed over once the listener is in place.
const pendingListens = new Set<{ event: string; buffer: Json[] }>();

function dispatch(batch: [string, Json][]): void {
  for (const [event, payload] of batch) {
    for (const p of pendingListens) if (p.event === event) p.buffer.push(payload);
    for (const [id, l] of listeners) {
      if (l.event !== event) continue;
      try {
        l.handler({ event, id, payload });
      } catch (e) {
        console.error("event handler failed", e);
      }
    }
  }
}

(window as unknown as NativeWindow).__QVPN_BRIDGE__ = { dispatch };

/** Subscribes to a native event; the returned function removes the listener. */
export async function listen<T = Json>(event: EventName | string, h: EventHandler<T>): Promise<UnlistenFn> {
  const pending = { event, buffer: [] as Json[] };
  pendingListens.add(pending);
  let id: number;
  try {
    id = await invoke<number>("event.listen", { event });
  } finally {
    pendingListens.delete(pending);
  }
  listeners.set(id, { event, handler: h as EventHandler<any> });
  for (const payload of pending.buffer) {
    try {
      (h as EventHandler<any>)({ event, id, payload });
    } catch (e) {
      console.error("event handler failed", e);
    }
  }
  return () => unlisten(event, id);
}

export async function unlisten(event: string, id: number): Promise<void> {
  listeners.delete(id);
  await invoke("event.unlisten", { event, id });
}

/** The program's own commands. */
export interface WindowsSetupStatus {
  supported: boolean;
  ready: boolean;
  openvpn_installed: boolean;
  helper_running: boolean;
  message: string;
}
export interface KillSwitchArgs {
  enabled: boolean;
  config_path?: string | null;
}
export const vpn = {
  connect: (configPath: string, username: string, password: string) =>
    invoke<null>("vpn_connect", { configPath, username, password }),
  disconnect: () => invoke<null>("vpn_disconnect"),
  status: () => invoke<string>("vpn_status"),
  prefetchConfig: (configPath: string) => invoke<string>("vpn_prefetch_config", { configPath }),
  setKillSwitch: (args: KillSwitchArgs) => invoke<null>("vpn_set_kill_switch", { args: args as unknown as Json }),
  killSwitchEnabled: () => invoke<boolean>("vpn_kill_switch_enabled"),
  windowsSetupStatus: () => invoke<WindowsSetupStatus>("windows_setup_status"),
  windowsSetupStart: () => invoke<WindowsSetupStatus>("windows_setup_start"),
};

/** The add-ons. */
export const autostart = {
  isEnabled: () => invoke<boolean>("autostart.is_enabled"),
  enable: () => invoke<null>("autostart.enable"),
  disable: () => invoke<null>("autostart.disable"),
};
export const notification = {
  isPermissionGranted: () => invoke<boolean>("notification.is_permission_granted"),
  requestPermission: () => invoke<string>("notification.request_permission"),
  permissionState: () => invoke<string>("notification.permission_state"),
  notify: (title: string, body?: string) => invoke<null>("notification.notify", { title, body: body ?? null }),
};
/** The key-value store: `load` gives a resource id that the other calls take. */
export interface StoreOptions {
  defaults?: { [key: string]: Json };
}
export const store = {
  load: (path: string, options: StoreOptions = {}) =>
    invoke<number>("store.load", { path, options: options as unknown as Json }),
  getStore: (path: string) => invoke<number | null>("store.get_store", { path }),
  get: <T = Json>(rid: number, key: string) => invoke<[T, boolean]>("store.get", { rid, key }),
  set: (rid: number, key: string, value: Json) => invoke<null>("store.set", { rid, key, value }),
  has: (rid: number, key: string) => invoke<boolean>("store.has", { rid, key }),
  delete: (rid: number, key: string) => invoke<boolean>("store.delete", { rid, key }),
  clear: (rid: number) => invoke<null>("store.clear", { rid }),
  reset: (rid: number) => invoke<null>("store.reset", { rid }),
  keys: (rid: number) => invoke<string[]>("store.keys", { rid }),
  values: (rid: number) => invoke<Json[]>("store.values", { rid }),
  entries: (rid: number) => invoke<[string, Json][]>("store.entries", { rid }),
  length: (rid: number) => invoke<number>("store.length", { rid }),
  reload: (rid: number) => invoke<null>("store.reload", { rid }),
  save: (rid: number) => invoke<null>("store.save", { rid }),
};
/** An offered release; `rid` names it in the download and install calls. */
export interface UpdateOffer {
  rid: number;
  available: true;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}
export const updater = {
  check: () => invoke<UpdateOffer | null>("updater.check"),
  download: (rid: number) => invoke<null>("updater.download", { rid }),
  install: (rid: number) => invoke<null>("updater.install", { rid }),
  downloadAndInstall: (rid: number) => invoke<null>("updater.download_and_install", { rid }),
};
export const processControl = {
  restart: () => invoke<null>("process.restart"),
  exit: (code = 0) => invoke<null>("process.exit", { code }),
};
/** Read-only access to the application's own folders. */
export type BaseDir = "AppData" | "AppLocalData" | "AppConfig" | "AppCache" | "AppLog";
export interface DirEntry {
  name: string;
  isDirectory: boolean;
  isFile: boolean;
  isSymlink: boolean;
}
export const fsRead = {
  exists: (path: string, baseDir?: BaseDir) => invoke<boolean>("fs.exists", { path, options: { baseDir: baseDir ?? null } }),
  readDir: (path: string, baseDir?: BaseDir) => invoke<DirEntry[]>("fs.read_dir", { path, options: { baseDir: baseDir ?? null } }),
  readTextFile: (path: string, baseDir?: BaseDir) =>
    invoke<string>("fs.read_text_file", { path, options: { baseDir: baseDir ?? null } }),
  readFile: (path: string, baseDir?: BaseDir) => invoke<number[]>("fs.read_file", { path, options: { baseDir: baseDir ?? null } }),
};
/** The four sign-in secrets in the desktop's secret store. Each call rejects when the store cannot be reached. */
export type SecretKey = "bearer_token" | "account_number" | "quelmar_vpn_username" | "quelmar_vpn_password";
export const readSecret = (key: SecretKey) => invoke<string | null>("read_secret", { key });
export const writeSecret = (key: SecretKey, value: string) => invoke<null>("write_secret", { key, value });
export const deleteSecret = (key: SecretKey) => invoke<null>("delete_secret", { key });
