// The build settings' rules, without the build's values: the page reads its
// values through src/config.ts, and the build (vite.config.ts) checks the same
// values with the same rules before it builds, so that a malformed setting
// fails the build instead of shipping a blank window.

export interface BuildEnv {
  readonly QVPN_API_BASE_URL?: string;
  readonly QVPN_PROFILE_HOST?: string;
  readonly QVPN_SITE_URL?: string;
  readonly QVPN_RELEASE_HOST?: string;
}

export const defaultSettings = {
  apiBaseUrl: "https://api.example.com/api/v1",
  profileHost: "https://profiles.example.net",
  siteUrl: "https://www.example.com/",
  releaseHost: "https://releases.example.net",
} as const;

export interface BuildSettings {
  /** The account service's base URL, ending in "/api/v1"; endpoint paths are appended to it. */
  apiBaseUrl: string;
  /** Origin of the host that serves the OpenVPN profiles. */
  profileHost: string;
  /** The provider's web site, opened by the plans screen. */
  siteUrl: string;
  /** Origin of the host that serves manual package downloads. */
  releaseHost: string;
}

const API_PATH = "/api/v1";

function given(v: string | undefined): string | null {
  const t = (v ?? "").trim();
  return t === "" ? null : t;
}

function parsed(name: string, v: string): URL {
  let u: URL;
  try {
    u = new URL(v);
  } catch {
    throw new Error(`${name} is not a URL: ${v}`);
  }
  if (u.protocol !== "https:" && u.protocol !== "http:") throw new Error(`${name} must be an http(s) URL: ${v}`);
  return u;
}

function origin(name: string, v: string): string {
  return parsed(name, v).origin;
}

/** This machine's own addresses, where plain http never leaves the machine. */
export function isLoopbackHost(hostname: string): boolean {
  const h = hostname.toLowerCase();
  return h === "localhost" || h === "[::1]" || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(h);
}

/**
 * A URL of a host the program trusts with what it sends or takes: https, or
 * plain http on a loopback host, where nothing leaves the machine.
 */
function secure(name: string, v: string): URL {
  const u = parsed(name, v);
  if (u.protocol !== "https:" && !isLoopbackHost(u.hostname))
    throw new Error(`${name} must be an https URL (http only on a loopback host): ${v}`);
  return u;
}

/**
 * The settings for a build environment. A malformed value fails the page at
 * once rather than sending requests somewhere unintended.
 */
export function readSettings(env: BuildEnv): BuildSettings {
  const api = given(env.QVPN_API_BASE_URL)?.replace(/\/+$/, "") ?? defaultSettings.apiBaseUrl;
  // Passwords and tokens go to the account service, the tunnel's profiles
  // come from the profile host and the packages from the release host.
  secure("QVPN_API_BASE_URL", api);
  if (!api.endsWith(API_PATH)) throw new Error(`QVPN_API_BASE_URL must end in ${API_PATH}: ${api}`);
  const site = given(env.QVPN_SITE_URL) ?? defaultSettings.siteUrl;
  origin("QVPN_SITE_URL", site);
  return {
    apiBaseUrl: api,
    profileHost: secure("QVPN_PROFILE_HOST", given(env.QVPN_PROFILE_HOST) ?? defaultSettings.profileHost).origin,
    siteUrl: site,
    releaseHost: secure("QVPN_RELEASE_HOST", given(env.QVPN_RELEASE_HOST) ?? defaultSettings.releaseHost).origin,
  };
}
