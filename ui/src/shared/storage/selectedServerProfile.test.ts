// A choice made while the kill switch was on: the prefetched path is what the
// engine connects with now, the server's own URL is kept beside it for later.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../testing/fakeBridge";

vi.mock("../bridge", async () => (await import("../testing/fakeBridge")).fakeBridgeModule);

async function page() {
  vi.resetModules();
  return await import("./index");
}

beforeEach(() => {
  fake.reset();
  localStorage.clear();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

const path = "/tmp/quelmar-vpn-desktop/config-4.ovpn";

describe("selected server with its profile URL beside a prefetched path", () => {
  it.each([
    ["a URL", " https://p/de.ovpn ", { profileUrl: "https://p/de.ovpn" }],
    ["a blank URL", "  ", {}],
    ["no URL", null, {}],
  ])("in the store file, %s", async (_, profileUrl, extra) => {
    const s = await page();
    await s.saveSelectedServer("Germany – Berlin", path, "DE", 101, profileUrl);
    expect(fake.file.get("selected_server")).toEqual({ name: "Germany – Berlin", configUrl: path, countryCode: "de", serverId: "101", ...extra });
  });

  it("in the browser-storage copy when the store file fails", async () => {
    fake.failStore.add("save");
    const s = await page();
    await s.saveSelectedServer("Germany – Berlin", path, "DE", 101, "https://p/de.ovpn");
    expect(JSON.parse(localStorage.getItem("quelmar_vpn_selected_server_v1")!)).toEqual({
      name: "Germany – Berlin",
      configUrl: path,
      countryCode: "de",
      serverId: "101",
      profileUrl: "https://p/de.ovpn",
    });
    expect(localStorage.getItem("quelmar_vpn_selected_server_config_url")).toBe(path);
  });

  it("a reader that knows nothing of the URL still reads the choice", async () => {
    const s = await page();
    await s.saveSelectedServer("Germany – Berlin", path, "DE", 101, "https://p/de.ovpn");
    expect(await s.getSelectedServer()).toMatchObject({ name: "Germany – Berlin", configUrl: path, countryCode: "de", serverId: "101" });
  });
});
