// The account and server REST client. It is the only code that knows the
// service's paths and reply shapes, and it never rejects: a transport or
// decoding failure becomes the fixed reply (account calls) or null (data calls).
import { serviceUnavailableReply, type ApiReply, type HomeData, type LoginReply, type ServerEntry } from "./types";

export const paths = {
  login: "/logincontroller/login",
  register: "/logincontroller/register",
  registerWithAccountNumber: "/logincontroller/register/withaccountnumber",
  loginWithAccountNumber: "/logincontroller/login/withaccountnumber",
  forgotPassword: "/password/forgot",
  verifyCode: "/password/verifycode",
  updatePassword: "/password/updatepassword",
  home: "/dashboardcontroller/home",
  serverList: "/vpncontroller/server-list",
} as const;

/** A request with no answer within this time has failed, so no spinner runs for minutes. */
export const REQUEST_TIMEOUT_MS = 30_000;
/** How long one server list is used without asking again. */
export const SERVER_LIST_MEMO_MS = 300_000;

const AUTH_FAILED = "Authentication failed: token expired or invalid";
export const SIGN_OUT_FAILED = "Signing out failed: the login is still stored";
export const EARLIER_TOKEN_REJECTED = "A rejection of an earlier login's token: the login now stored stays";

export interface ApiClientDeps {
  /** Ends in "/api/v1"; the paths are appended. */
  baseUrl: string;
  getBearerToken: () => Promise<string | null>;
  /** Whether the token is stored but cannot be read (a locked keyring); then it may be the one rejected. */
  bearerTokenLocked?: () => Promise<boolean>;
  /** Resolves to whether the sign-in is gone. */
  clearAuth: () => Promise<boolean>;
  /** Tells the user that a rejected login could not be removed; once per rejected token. */
  signOutKept?: () => void;
  fetch?: typeof fetch;
  timeoutMs?: number;
}

type Decoded = { ok: true; value: unknown } | { ok: false; error: unknown };
type Outcome = { answered: false; error: unknown } | { answered: true; status: number; statusText: string; body: Decoded };

function deepFreeze<T>(v: T): T {
  if (typeof v === "object" && v !== null && !Object.isFrozen(v)) {
    Object.freeze(v);
    for (const child of Object.values(v)) deepFreeze(child);
  }
  return v;
}

export function createApiClient(deps: ApiClientDeps) {
  const doFetch = deps.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const timeoutMs = deps.timeoutMs ?? REQUEST_TIMEOUT_MS;
  let memo: { list: readonly ServerEntry[]; at: number } | null = null;
  // Requests on their way, by the token they carry: callers with the same
  // token meanwhile share the answer. One with another token (a sign-in since)
  // asks for itself, or it would get the old token's answer, a rejection too.
  const listsInFlight = new Map<string, Promise<readonly ServerEntry[] | null>>();
  // The rejected token whose kept login the user was told of.
  let toldKept: string | null = null;

  /** One exchange, its body read and decoded, all within the time limit. */
  async function request(method: "GET" | "POST", path: string, body?: unknown, token?: string): Promise<Outcome> {
    const abort = new AbortController();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const expired = new Promise<never>((_, reject) => {
      timer = setTimeout(() => {
        const e = new Error(`no answer within ${timeoutMs / 1000} s`);
        abort.abort(e);
        reject(e);
      }, timeoutMs);
    });
    const inTime = <T>(p: Promise<T>): Promise<T> => {
      p.catch(() => {}); // settles after the deadline at most; already reported
      return Promise.race([p, expired]);
    };
    try {
      const headers: Record<string, string> = { "Content-Type": "application/json" };
      if (token !== undefined) headers.Authorization = `Bearer ${token}`;
      let res: Response;
      try {
        res = await inTime(
          doFetch(deps.baseUrl + path, {
            method,
            headers,
            body: body === undefined ? undefined : JSON.stringify(body),
            signal: abort.signal,
          }),
        );
      } catch (error) {
        return { answered: false, error };
      }
      let decoded: Decoded;
      try {
        decoded = { ok: true, value: JSON.parse(await inTime(res.text())) };
      } catch (error) {
        decoded = { ok: false, error };
      }
      return { answered: true, status: res.status, statusText: res.statusText, body: decoded };
    } finally {
      clearTimeout(timer);
      expired.catch(() => {});
    }
  }

  /** Account calls: the HTTP status is not looked at; the screens decide by `response_code`. */
  async function account<R extends ApiReply>(context: string, path: string, body: unknown): Promise<R | null> {
    const out = await request("POST", path, body);
    if (!out.answered) {
      console.error(`${context}:`, out.error);
      return { ...serviceUnavailableReply } as R;
    }
    if (!out.body.ok) {
      console.error("Failed to parse response as JSON:", out.body.error);
      return { ...serviceUnavailableReply } as R;
    }
    return out.body.value as R | null;
  }

  /**
   * The service rejected `token`. Only the login that carried it is signed
   * out: a reply that lands after a sign-in since then says nothing about the
   * new one.
   */
  async function signOut(token: string): Promise<void> {
    const current = await deps.getBearerToken();
    // A token that a locked keyring holds back reads as none: it may well be
    // the one rejected, and its sign-out is then refused like any other.
    if (current !== token && !(current === null && (await deps.bearerTokenLocked?.()))) {
      console.info(EARLIER_TOKEN_REJECTED);
      return;
    }
    const gone = await deps.clearAuth();
    console.error(AUTH_FAILED);
    if (gone) return;
    console.error(SIGN_OUT_FAILED);
    // The page stays signed in with a login the service refuses: every
    // request of it fails from here on, so the user must hear why. Once per
    // token: the poll and every return to the window ask again.
    if (toldKept === token) return;
    toldKept = token;
    deps.signOutKept?.();
  }

  /** One request of the server list; a failure gives none and leaves the remembered list as it was. */
  async function requestServerList(token: string): Promise<readonly ServerEntry[] | null> {
    const out = await request("GET", paths.serverList, undefined, token);
    if (!out.answered) {
      console.error("Error fetching server list:", out.error);
      return null;
    }
    if (out.status < 200 || out.status > 299) {
      if (out.status === 401) await signOut(token);
      else console.error(`Server list API request failed: ${out.status} ${out.statusText}`);
      return null;
    }
    if (!out.body.ok) {
      console.error("Error fetching server list:", out.body.error);
      return null;
    }
    if (!Array.isArray(out.body.value)) {
      console.error("Error fetching server list:", new Error("the reply is not a list"));
      return null;
    }
    const list = deepFreeze(out.body.value as ServerEntry[]);
    memo = { list, at: Date.now() };
    return list;
  }

  return {
    loginWithEmail: (email: string, password: string) =>
      account<LoginReply>("Error during login", paths.login, { username: email, password }),
    registerWithEmail: (email: string, password: string) =>
      account<LoginReply>("Error during registration", paths.register, { username: email, password }),
    registerWithAccountNumber: () =>
      account<LoginReply>("Error during anonymous registration", paths.registerWithAccountNumber, {}),
    /** The caller removes all white space from the number first. */
    loginWithAccountNumber: (accountNumber: string) =>
      account<LoginReply>("Error during account number login", paths.loginWithAccountNumber, {
        account_number: accountNumber,
      }),
    sendResetCode: (email: string) => account<ApiReply>("Error sending password reset code", paths.forgotPassword, { email }),
    verifyResetCode: (email: string, code: string) =>
      account<ApiReply>("Error verifying password reset code", paths.verifyCode, { email, confirmation_code: code }),
    updatePassword: (email: string, code: string, newPassword: string) =>
      account<ApiReply>("Error updating password", paths.updatePassword, {
        email,
        confirmation_code: code,
        new_password: newPassword,
      }),

    /** The home data with the subscription; a rejected token signs the user out at once. */
    async fetchHomeData(): Promise<HomeData | null> {
      const token = await deps.getBearerToken();
      if (!token) {
        console.error("No bearer token found in storage");
        return null;
      }
      const out = await request("POST", paths.home, {}, token);
      if (!out.answered) {
        console.error("Error fetching home data:", out.error);
        return null;
      }
      if (!out.body.ok) {
        console.error("Failed to parse response as JSON:", out.body.error);
        if (out.status === 401) await signOut(token);
        return null;
      }
      const data = out.body.value as HomeData | null;
      const code = typeof data === "object" && data !== null ? data.response_code : undefined;
      if (out.status === 401 || code === 401) {
        await signOut(token);
        return null;
      }
      return data;
    },

    /**
     * The server list, asked for at most once per five minutes. The answer is
     * shared between callers and frozen, so none can change another's copy.
     */
    async fetchServerList(force = false): Promise<readonly ServerEntry[] | null> {
      if (!force && memo && Date.now() - memo.at < SERVER_LIST_MEMO_MS) return memo.list;
      const token = await deps.getBearerToken();
      if (!token) {
        console.error("No bearer token found in storage");
        return null;
      }
      const running = listsInFlight.get(token);
      if (!force && running) return running;
      const asked = requestServerList(token).finally(() => {
        if (listsInFlight.get(token) === asked) listsInFlight.delete(token);
      });
      listsInFlight.set(token, asked);
      return asked;
    },
  };
}

export type ApiClient = ReturnType<typeof createApiClient>;
