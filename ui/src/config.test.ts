import { describe, expect, it } from "vitest";
import { defaultSettings, readSettings } from "./config";

describe("build settings", () => {
  it("defaults to reserved example domains", () => {
    expect(readSettings({})).toEqual(defaultSettings);
    for (const v of Object.values(defaultSettings)) expect(new URL(v).hostname).toMatch(/\.example\.(com|net)$/);
  });

  it.each([
    [{ QVPN_API_BASE_URL: "http://127.0.0.1:4010/api/v1/" }, "apiBaseUrl", "http://127.0.0.1:4010/api/v1"],
    [{ QVPN_API_BASE_URL: "  " }, "apiBaseUrl", defaultSettings.apiBaseUrl],
    [{ QVPN_API_BASE_URL: "http://localhost:4010/api/v1" }, "apiBaseUrl", "http://localhost:4010/api/v1"],
    [{ QVPN_API_BASE_URL: "http://[::1]:4010/api/v1" }, "apiBaseUrl", "http://[::1]:4010/api/v1"],
    [{ QVPN_PROFILE_HOST: "https://cdn.example.org/some/path" }, "profileHost", "https://cdn.example.org"],
    [{ QVPN_RELEASE_HOST: "https://dl.example.org/" }, "releaseHost", "https://dl.example.org"],
    [{ QVPN_SITE_URL: "https://www.example.org/vpn" }, "siteUrl", "https://www.example.org/vpn"],
    [{ QVPN_PROFILE_HOST: "http://127.0.0.1:47801" }, "profileHost", "http://127.0.0.1:47801"],
    [{ QVPN_RELEASE_HOST: "http://localhost:8080/" }, "releaseHost", "http://localhost:8080"],
  ] as const)("%j gives %s = %s", (env, key, want) => {
    expect(readSettings(env)[key]).toBe(want);
  });

  it.each([
    [{ QVPN_API_BASE_URL: "https://api.example.org/v2" }, /must end in \/api\/v1/],
    [{ QVPN_API_BASE_URL: "api.example.org/api/v1" }, /not a URL/],
    [{ QVPN_PROFILE_HOST: "ftp://files.example.org" }, /http\(s\)/],
    [{ QVPN_API_BASE_URL: "http://api.example.org/api/v1" }, /must be an https URL/],
    [{ QVPN_API_BASE_URL: "http://127.0.0.1.example.org/api/v1" }, /must be an https URL/],
    [{ QVPN_PROFILE_HOST: "http://profiles.example.org" }, /QVPN_PROFILE_HOST must be an https URL/],
    [{ QVPN_RELEASE_HOST: "http://releases.example.org" }, /QVPN_RELEASE_HOST must be an https URL/],
    [{ QVPN_PROFILE_HOST: "http://127.0.0.1.example.org" }, /QVPN_PROFILE_HOST must be an https URL/],
  ])("refuses %j", (env, err) => {
    expect(() => readSettings(env)).toThrow(err);
  });
});
