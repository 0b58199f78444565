import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeBridge";

vi.mock("../bridge", async () => (await import("../testing/fakeBridge")).fakeBridgeModule);

// The layer keeps per-page state (the store-file open, secrets held in memory):
// every case gets a fresh page.
async function page() {
  vi.resetModules();
  return await import("./index");
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  vi.restoreAllMocks();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("auto-connect", () => {
  it("is written as on at the first start in the program's window", async () => {
    const s = await page();
    expect(await s.getAutoConnect()).toBe(true);
    expect(fake.file.get("auto_connect")).toBe(true);
    expect(fake.calls).toEqual(["store.load .quelmar-vpn.dat", "store.get auto_connect", "store.set auto_connect", "store.save"]);
  });
});
