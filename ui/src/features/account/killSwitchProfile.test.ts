import { describe, expect, it, vi } from "vitest";
import { defaultProfileUrl } from "../../config";
import type { SelectedServer } from "../../shared/storage";
import { changeKillSwitch } from "./ProfileScreenActions";

const engine = vi.hoisted(() => ({ sent: [] as unknown[], chosen: null as SelectedServer | null }));
vi.mock("../../shared/bridge", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../shared/bridge")>()),
  inShell: true,
  vpn: {
    setKillSwitch: async (args: unknown) => void engine.sent.push(args),
    killSwitchEnabled: async () => true,
  },
}));
vi.mock("../../shared/storage", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../shared/storage")>()),
  getSelectedServer: async () => engine.chosen,
}));

describe("the profile the kill switch is turned on with", () => {
  // The same rule as a connect's: the switch is off until this enable is done.
  it.each([
    ["a prefetched path with the server's URL: the URL", { configUrl: "/tmp/quelmar-vpn-desktop/config-3.ovpn", profileUrl: "https://x/de.ovpn" }, "https://x/de.ovpn"],
    ["a path of an earlier release, without a URL: the path", { configUrl: "/tmp/quelmar-vpn-desktop/config-3.ovpn" }, "/tmp/quelmar-vpn-desktop/config-3.ovpn"],
    ["a profile URL, trimmed", { configUrl: "  https://x/se.ovpn " }, "https://x/se.ovpn"],
    ["no server chosen: the default profile", null, defaultProfileUrl],
  ])("%s", async (_, choice, want) => {
    engine.sent.length = 0;
    engine.chosen = choice === null ? null : { name: "S", countryCode: null, serverId: null, ...choice };
    await changeKillSwitch(true);
    expect(engine.sent).toEqual([{ enabled: true, config_path: want }]);
  });
});
