// Build settings: read from QVPN_* environment variables when the page is
// built (`QVPN_API_BASE_URL=... npm run build`); the defaults name reserved
// example domains, so an unconfigured build talks to no real service.

interface BuildEnv {
  readonly QVPN_API_BASE_URL?: string;
  readonly QVPN_PROFILE_HOST?: string;
  readonly QVPN_SITE_URL?: string;
  readonly QVPN_RELEASE_HOST?: string;
}

declare global {
  interface ImportMetaEnv extends BuildEnv {}
  interface ImportMeta {
    readonly env: ImportMetaEnv;
  }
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

function origin(name: string, v: string): string {
  let u: URL;
  try {
    u = new URL(v);
  } catch {
    throw new Error(`${name} is not a URL: ${v}`);
  }
  if (u.protocol !== "https:" && u.protocol !== "http:") throw new Error(`${name} must be an http(s) URL: ${v}`);
  return u.origin;
}

/**
 * The settings for a build environment. A malformed value fails the page at
 * once rather than sending requests somewhere unintended.
 */
export function readSettings(env: BuildEnv): BuildSettings {
  const api = given(env.QVPN_API_BASE_URL)?.replace(/\/+$/, "") ?? defaultSettings.apiBaseUrl;
  origin("QVPN_API_BASE_URL", api);
  if (!api.endsWith(API_PATH)) throw new Error(`QVPN_API_BASE_URL must end in ${API_PATH}: ${api}`);
  const site = given(env.QVPN_SITE_URL) ?? defaultSettings.siteUrl;
  origin("QVPN_SITE_URL", site);
  return {
    apiBaseUrl: api,
    profileHost: origin("QVPN_PROFILE_HOST", given(env.QVPN_PROFILE_HOST) ?? defaultSettings.profileHost),
    siteUrl: site,
    releaseHost: origin("QVPN_RELEASE_HOST", given(env.QVPN_RELEASE_HOST) ?? defaultSettings.releaseHost),
  };
}

// Each setting is named on its own so that the build replaces just these four
// and never embeds the rest of the build environment.
const settings = readSettings({
  QVPN_API_BASE_URL: import.meta.env.QVPN_API_BASE_URL,
  QVPN_PROFILE_HOST: import.meta.env.QVPN_PROFILE_HOST,
  QVPN_SITE_URL: import.meta.env.QVPN_SITE_URL,
  QVPN_RELEASE_HOST: import.meta.env.QVPN_RELEASE_HOST,
});

export const apiBaseUrl = settings.apiBaseUrl;
export const profileHost = settings.profileHost;
export const siteUrl = settings.siteUrl;
export const releaseHost = settings.releaseHost;

/** The profile used when no server is chosen. */
export const defaultProfileUrl = `${profileHost}/openvpn/quelmar-switzerland.ovpn`;
