// @vitest-environment node
import { fileURLToPath } from "node:url";
import { resolveConfig } from "vite";
import { afterEach, describe, expect, it } from "vitest";

const root = fileURLToPath(new URL("..", import.meta.url));
const saved = process.env.QVPN_API_BASE_URL;
afterEach(() => {
  if (saved === undefined) delete process.env.QVPN_API_BASE_URL;
  else process.env.QVPN_API_BASE_URL = saved;
});

describe("the page's build", () => {
  it.each([
    ["https://api.example.org/v2", /must end in \/api\/v1/],
    ["http://api.example.org/api/v1", /must be an https URL/],
  ])("refuses QVPN_API_BASE_URL=%s before it builds", async (url, err) => {
    process.env.QVPN_API_BASE_URL = url;
    await expect(resolveConfig({ root, configFile: `${root}/vite.config.ts`, logLevel: "silent" }, "build")).rejects.toThrow(err);
  });

  it("takes a well-formed one", async () => {
    process.env.QVPN_API_BASE_URL = "http://127.0.0.1:47801/api/v1";
    await expect(resolveConfig({ root, configFile: `${root}/vite.config.ts`, logLevel: "silent" }, "build")).resolves.toBeTruthy();
  });
});
