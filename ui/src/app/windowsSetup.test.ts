import { describe, expect, it } from "vitest";
import type { WindowsSetupStatus } from "../shared/bridge";
import { gateView, windowsSetupFallback } from "./windowsSetup";

const windows = (ready: boolean): WindowsSetupStatus => ({
  supported: true,
  ready,
  openvpn_installed: ready,
  helper_running: false,
  message: "",
});

describe("gateView", () => {
  it.each([
    [null, true, "waiting"],
    [null, false, "routes"], // no answer at all never locks the user out
    [windowsSetupFallback, false, "routes"],
    [windowsSetupFallback, true, "routes"],
    [windows(true), false, "routes"],
    [windows(false), false, "setup"],
    [windows(false), true, "setup"], // a re-check keeps the page until its answer
  ] as const)("status %j, checking %j: %s", (status, checking, view) => {
    expect(gateView(status, checking)).toBe(view);
  });
});
