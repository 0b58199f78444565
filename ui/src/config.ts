// Build settings: read from QVPN_* environment variables when the page is
// built (`QVPN_API_BASE_URL=... npm run build`); the defaults name reserved
// example domains, so an unconfigured build talks to no real service.
import { readSettings, type BuildEnv } from "./settings";

export { defaultSettings, readSettings, type BuildSettings } from "./settings";

declare global {
  interface ImportMetaEnv extends BuildEnv {}
  interface ImportMeta {
    readonly env: ImportMetaEnv;
  }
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
