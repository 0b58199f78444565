import { afterEach, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeBridge";
import { apiBaseUrl } from "../../config";

vi.mock("../bridge", async () => (await import("../testing/fakeBridge")).fakeBridgeModule);

afterEach(() => {
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

it("a rejected token signs the page out through the storage layer", async () => {
  fake.reset();
  fake.secrets.set("bearer_token", "tok");
  fake.file.set("device_name", "laptop");
  vi.spyOn(console, "error").mockImplementation(() => {});
  const fetch = vi.fn(async () => new Response(JSON.stringify({ response_code: 401 }), { status: 200 }));
  vi.stubGlobal("fetch", fetch);
  let changed = 0;
  window.addEventListener("quelmar:auth-changed", () => changed++);
  const { fetchHomeData } = await import("./index");
  expect(await fetchHomeData()).toBeNull();
  expect(fetch).toHaveBeenCalledWith(`${apiBaseUrl}/dashboardcontroller/home`, expect.objectContaining({ method: "POST" }));
  expect(fake.secrets.has("bearer_token")).toBe(false);
  expect(fake.file.has("device_name")).toBe(false);
  expect(changed).toBe(1);
});
