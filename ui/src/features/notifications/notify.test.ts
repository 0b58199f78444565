import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../shared/testing/fakeBridge";

vi.mock("../../shared/bridge", async () => (await import("../../shared/testing/fakeBridge")).fakeBridgeModule);

// A fresh page per case, loaded before the clock is faked. Everything the
// cases change (the switch, the bridge, the page's Notification) is read anew
// on every call.
let n: typeof import("./index");
beforeEach(async () => {
  fake.reset();
  localStorage.clear();
  vi.resetModules();
  n = await import("./index");
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const sends = () => fake.calls.filter((c) => c.startsWith("notification.notify"));

describe("the notification switch", () => {
  it.each([
    [null, true],
    ["true", true],
    ["false", false],
    ["TRUE", false],
    ["yes", false],
  ])("%j is %s", async (stored, on) => {
    if (stored !== null) localStorage.setItem("quelmar.notifications.enabled", stored);
    expect(n.notificationsEnabled()).toBe(on);
    await n.notify("t", "b");
    expect(sends()).toHaveLength(on ? 1 : 0);
  });

  it("writes true or false", async () => {
    n.setNotificationsEnabled(false);
    expect(localStorage.getItem("quelmar.notifications.enabled")).toBe("false");
    n.setNotificationsEnabled(true);
    expect(localStorage.getItem("quelmar.notifications.enabled")).toBe("true");
  });

  it("off: nothing is sent, but the throttles still advance", async () => {
    n.setNotificationsEnabled(false);
    await n.notifyStatusChange("connected");
    await n.notifyStatusChange("disconnected");
    n.setNotificationsEnabled(true);
    await n.notifyStatusChange("connected");
    await vi.advanceTimersByTimeAsync(5_000);
    await n.notifyStatusChange("connected");
    await n.notifyStatusChange("disconnected");
    expect(sends()).toEqual(["notification.notify Quelmar VPN is connected again :: Your VPN tunnel has been restored."]);
  });
});

describe("sending through the program's add-on", () => {
  it("sends {title, body} through notification.notify", async () => {
    await n.notifyStatusChange("connected");
    await n.notifyStatusChange("disconnected");
    expect(fake.calls).toEqual([
      "notification.is_permission_granted",
      "notification.notify Quelmar VPN lost connection :: Reconnecting in the background...",
    ]);
  });

  it("reports a failed send to the caller", async () => {
    fake.notifyFails = true;
    await expect(n.notify("t", "b")).rejects.toBe("the notification service is not running");
  });

  it("sends nothing and asks nothing outside the program's window", async () => {
    fake.inShell = false;
    expect(await n.ensureNotificationPermission()).toBe(false);
    await n.notifyStatusChange("connected");
    await n.notifyStatusChange("disconnected");
    expect(fake.calls).toEqual([]);
  });

  it("asks for permission on every call that finds none, and a refusal still advances the stamps", async () => {
    fake.permissionGranted = false;
    await n.notifyStatusChange("connected");
    await n.notifyStatusChange("disconnected");
    expect(await n.ensureNotificationPermission()).toBe(false);
    expect(fake.calls).toEqual([
      "notification.is_permission_granted",
      "notification.request_permission",
      "notification.is_permission_granted",
      "notification.request_permission",
    ]);
    fake.permissionGranted = true;
    await n.notifyStatusChange("connected");
    await n.notifyStatusChange("disconnected");
    expect(sends()).toEqual(["notification.notify Quelmar VPN is connected again :: Your VPN tunnel has been restored."]);
  });

  it.each([
    ["granted", [], true],
    ["denied", ["page.requestPermission"], false],
    ["default", ["notification.is_permission_granted", "page.requestPermission"], false],
  ] as const)("the page's permission %s decides first", async (state, calls, want) => {
    fake.permissionGranted = false;
    vi.stubGlobal("Notification", {
      permission: state,
      requestPermission: async () => {
        fake.calls.push("page.requestPermission");
        return "denied";
      },
    });
    expect(await n.ensureNotificationPermission()).toBe(want);
    expect(fake.calls).toEqual(calls);
  });
});
