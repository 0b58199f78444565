// @vitest-environment node
import { fileURLToPath } from "node:url";
import { resolveConfig } from "vite";
import { afterEach, describe, expect, it } from "vitest";

const root = fileURLToPath(new URL("..", import.meta.url));
const names = ["QVPN_API_BASE_URL", "QVPN_PROFILE_HOST", "QVPN_RELEASE_HOST"] as const;
const saved = names.map((n) => process.env[n]);
afterEach(() => {
  names.forEach((n, i) => {
    if (saved[i] === undefined) delete process.env[n];
    else process.env[n] = saved[i];
  });
});

describe("the page's build", () => {
  it.each([
    ["https://api.example.org/v2", /must end in \/api\/v1/],
    ["http://api.example.org/api/v1", /must be an https URL/],
  ])("refuses QVPN_API_BASE_URL=%s before it builds", async (url, err) => {
    process.env.QVPN_API_BASE_URL = url;
    await expect(resolveConfig({ root, configFile: `${root}/vite.config.ts`, logLevel: "silent" }, "build")).rejects.toThrow(err);
  });

  it.each([
    ["QVPN_PROFILE_HOST", "http://profiles.example.org"],
    ["QVPN_RELEASE_HOST", "http://releases.example.org"],
  ])("refuses %s=%s before it builds", async (name, url) => {
    process.env[name] = url;
    const err = new RegExp(`${name} must be an https URL`);
    await expect(resolveConfig({ root, configFile: `${root}/vite.config.ts`, logLevel: "silent" }, "build")).rejects.toThrow(err);
  });

  it("takes a well-formed one", async () => {
    process.env.QVPN_API_BASE_URL = "http://127.0.0.1:47801/api/v1";
    await expect(resolveConfig({ root, configFile: `${root}/vite.config.ts`, logLevel: "silent" }, "build")).resolves.toBeTruthy();
  });
});
