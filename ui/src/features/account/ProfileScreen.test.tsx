import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fake } from "../../shared/testing/fakeBridge";

// The engine behind the fake bridge: a kill switch whose changes the test
// answers by hand, so it can click while one is still running.
const engine = vi.hoisted(() => ({
  killSwitch: false,
  readFails: false,
  pending: [] as { args: unknown; resolve: () => void; reject: (e: unknown) => void }[],
  calls: [] as string[],
}));
vi.mock("../../shared/bridge", async () => {
  const m = (await import("../../shared/testing/fakeBridge")).fakeBridgeModule;
  return Object.defineProperties(
    {
      vpn: {
        killSwitchEnabled: async () => {
          engine.calls.push("vpn_kill_switch_enabled");
          if (engine.readFails) throw "no answer";
          return engine.killSwitch;
        },
        setKillSwitch: (args: unknown) => {
          engine.calls.push(`vpn_set_kill_switch ${JSON.stringify(args)}`);
          return new Promise<null>((resolve, reject) =>
            engine.pending.push({ args, resolve: () => resolve(null), reject }),
          );
        },
      },
    },
    Object.getOwnPropertyDescriptors(m),
  );
});

// The connection's own disconnect, which supersedes a connect on its way; the
// screen has no business calling the engine's directly.
vi.mock("../connection/ConnectionProvider", () => ({
  useConnection: () => ({
    controller: {
      disconnectForRestart: async () =>
        void engine.calls.push(`the connection's disconnect${fake.secrets.has("bearer_token") ? "" : ", the login gone"}`),
    },
  }),
}));

const sub = vi.hoisted(() => ({ value: { subscription: null as Record<string, unknown> | null } }));
vi.mock("../subscription", () => ({ useSubscription: () => sub.value }));

// The screen's first read of the stored values, held by the test when set.
const heldRead = vi.hoisted(() => ({ gate: null as Promise<void> | null }));
vi.mock("../../shared/storage", async (importOriginal) => {
  const real = await importOriginal<typeof import("../../shared/storage")>();
  return {
    ...real,
    getAutoConnect: async () => {
      if (heldRead.gate) await heldRead.gate;
      return real.getAutoConnect();
    },
  };
});

const restarts = vi.hoisted(() => ({ count: 0 }));
vi.mock("./ProfileScreenActions", async (importOriginal) => ({
  ...(await importOriginal<typeof import("./ProfileScreenActions")>()),
  restartAtWelcome: () => restarts.count++,
}));

import { ProfileScreen } from "./ProfileScreen";

const alerts: string[] = [];
// How the kill switch was drawn while each alert held the page.
const drawnAtAlert: (boolean | null)[] = [];
beforeEach(() => {
  fake.reset();
  localStorage.clear();
  Object.assign(engine, { killSwitch: false, readFails: false, pending: [], calls: [] });
  sub.value = { subscription: null };
  restarts.count = 0;
  heldRead.gate = null;
  alerts.length = 0;
  drawnAtAlert.length = 0;
  vi.spyOn(window, "alert").mockImplementation((t) => {
    alerts.push(String(t));
    const drawn = document.querySelector("[aria-label='Kill switch']");
    drawnAtAlert.push(drawn ? drawn.getAttribute("aria-checked") === "true" : null);
  });
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(async () => {
  cleanup();
  // A change the test left unanswered would hold the next test's clicks: one
  // change runs at a time for the whole page.
  for (const p of engine.pending.splice(0)) p.resolve();
  await act(async () => {});
  vi.restoreAllMocks();
});

async function open() {
  const view = render(
    <MemoryRouter initialEntries={["/profile"]}>
      <ProfileScreen />
    </MemoryRouter>,
  );
  await act(async () => {});
  return view;
}
const killSwitch = () => screen.getByRole("switch", { name: "Kill switch" });
const isOn = (el: HTMLElement) => el.getAttribute("aria-checked") === "true";
/** The engine answers the oldest running change. */
async function answer(ok: boolean, engineAfter: boolean) {
  await act(async () => {});
  const call = engine.pending.shift()!;
  engine.killSwitch = engineAfter;
  await act(async () => (ok ? call.resolve() : call.reject("helper exited with status 1")));
  await act(async () => {});
}

describe("kill switch", () => {
  it("shows the engine's state on opening", async () => {
    engine.killSwitch = true;
    await open();
    expect(isOn(killSwitch())).toBe(true);
  });

  it("ignores clicks while its call runs", async () => {
    await open();
    fireEvent.click(killSwitch());
    expect(isOn(killSwitch())).toBe(true);
    fireEvent.click(killSwitch());
    await act(async () => {}); // the profile is looked up, the call is sent
    fireEvent.click(killSwitch());
    expect(isOn(killSwitch())).toBe(true);
    expect(engine.pending).toHaveLength(1);
    await answer(true, true);
    fireEvent.click(killSwitch());
    expect(isOn(killSwitch())).toBe(false);
    await act(async () => {});
    expect(engine.pending).toHaveLength(1);
    expect(engine.pending[0].args).toEqual({ enabled: false, config_path: null });
  });

  it.each([
    // call succeeds, engine state afterwards, engine readable, shown, alert
    [true, true, true, true, null],
    [true, false, true, false, null], // the engine's word wins over the click
    [true, false, false, true, null], // unreadable: the call's success stands
    [false, false, true, false, "Kill switch failed:\n\nhelper exited with status 1"],
    [false, true, true, true, "Kill switch failed:\n\nhelper exited with status 1"],
    [false, false, false, false, "Kill switch failed:\n\nhelper exited with status 1"],
  ])("turning on: call ok %s, engine then %s (readable %s): shows %s", async (ok, after, readable, shown, alert) => {
    await open();
    fireEvent.click(killSwitch());
    engine.readFails = !readable;
    await answer(ok, after);
    expect(isOn(killSwitch())).toBe(shown);
    expect(alerts).toEqual(alert ? [alert] : []);
    // The alert opens over the engine's state, not over the state asked for.
    expect(drawnAtAlert).toEqual(alert ? [shown] : []);
  });

  it("turns on with the chosen server's profile, else the default one", async () => {
    await open();
    fireEvent.click(killSwitch());
    await act(async () => {});
    expect(engine.pending[0].args).toEqual({
      enabled: true,
      config_path: "https://profiles.example.net/openvpn/quelmar-switzerland.ovpn",
    });
    await answer(true, true);
    fake.file.set("selected_server", { name: "Germany – Berlin", config_url: "  https://p.example/de.ovpn " });
    fireEvent.click(killSwitch());
    await answer(true, false);
    fireEvent.click(killSwitch());
    await act(async () => {});
    expect(engine.pending[0].args).toEqual({ enabled: true, config_path: "https://p.example/de.ovpn" });
  });

  it("outside the program only moves on screen", async () => {
    fake.inShell = false;
    await open();
    fireEvent.click(killSwitch());
    fireEvent.click(killSwitch());
    fireEvent.click(killSwitch());
    expect(isOn(killSwitch())).toBe(true);
    expect(engine.calls).toEqual([]);
  });
});

describe("sign-out", () => {
  async function logOut() {
    fireEvent.click(document.querySelector(".profile-logout")!);
    fireEvent.click(screen.getByRole("button", { name: "Log out" }));
    await act(async () => {});
  }

  it("disconnects, turns the kill switch off, forgets the login and restarts", async () => {
    fake.secrets.set("bearer_token", "tok");
    await open();
    await logOut();
    await answer(true, false);
    // Once more with the login gone: a tray Connect during the sign-out may have started one.
    expect(engine.calls).toEqual([
      "vpn_kill_switch_enabled",
      "the connection's disconnect",
      'vpn_set_kill_switch {"enabled":false,"config_path":null}',
      "the connection's disconnect, the login gone",
    ]);
    expect(fake.secrets.has("bearer_token")).toBe(false);
    expect(restarts.count).toBe(1);
  });

  it("a keyring that refuses the deletes: the sign-out says it failed, nothing restarts, the switch shows the engine's off", async () => {
    for (const [k, v] of [["bearer_token", "tok"], ["account_number", "42"], ["quelmar_vpn_username", "u"], ["quelmar_vpn_password", "p"]] as const)
      fake.secrets.set(k, v);
    fake.failSecret.add("delete");
    engine.killSwitch = true;
    await open();
    expect(isOn(killSwitch())).toBe(true);
    await logOut();
    await answer(true, false);
    expect(restarts.count).toBe(0);
    expect(isOn(killSwitch())).toBe(false);
    expect(alerts).toEqual([
      "You are still logged in: the login could not be removed from the system's keyring. Unlock the keyring, then log out again.",
    ]);
    expect(drawnAtAlert).toEqual([false]);
    expect(fake.secrets.size).toBe(4);
    expect(screen.queryByRole("dialog")).toBe(null);
  });

  it.each([
    // engine state after the failed disable, readable, signed out
    [true, true, false],
    [false, true, true],
    [true, false, true],
  ])("a failed disable with the kill switch then %s (readable %s): signed out %s", async (on, readable, out) => {
    fake.secrets.set("bearer_token", "tok");
    await open();
    await logOut();
    engine.readFails = !readable;
    await answer(false, on);
    expect(fake.secrets.has("bearer_token")).toBe(!out);
    expect(restarts.count).toBe(out ? 1 : 0);
    if (out) {
      expect(alerts).toEqual([]);
    } else {
      expect(alerts).toHaveLength(1);
      expect(alerts[0]).toContain("the kill switch is still on");
      expect(alerts[0]).toContain("helper exited with status 1");
      expect(isOn(killSwitch())).toBe(true);
      expect(screen.queryByRole("dialog")).toBe(null);
    }
  });

  it("a log-out while the screen still reads the stored values leaves no auto-connect default behind", async () => {
    fake.secrets.set("bearer_token", "tok");
    let release = () => {};
    heldRead.gate = new Promise<void>((r) => (release = r));
    await open();
    await logOut();
    const answerIfAsked = async () => {
      await act(async () => {});
      if (engine.pending.length > 0) await answer(true, false);
    };
    await answerIfAsked();
    await act(async () => release());
    await answerIfAsked();
    expect(restarts.count).toBe(1);
    expect(fake.file.has("auto_connect")).toBe(false);
    expect(fake.secrets.has("bearer_token")).toBe(false);
  });

  it("outside the program skips both commands and still restarts", async () => {
    fake.inShell = false;
    await open();
    await logOut();
    expect(engine.calls).toEqual([]);
    expect(restarts.count).toBe(1);
  });
});

describe("what the screen shows", () => {
  it("reads the stored values once, while the chip follows the subscription", async () => {
    fake.secrets.set("account_number", "1234567812345678");
    fake.file.set("device_name", "Linux desktop");
    sub.value = { subscription: { days_remaining: 5, expires_at: "2026-03-05" } };
    const view = await open();
    expect(screen.getByTestId("account-number").textContent).toBe("1234 5678 1234 5678");
    expect(screen.getByText("Linux desktop")).toBeTruthy();
    expect(screen.getByText("Active")).toBeTruthy();
    expect(screen.getByText("In 5 days")).toBeTruthy();
    expect(screen.getByText("2026.03.05")).toBeTruthy();

    fake.secrets.set("account_number", "9999");
    sub.value = { subscription: { days_remaining: 1, expired: false } };
    view.rerender(
      <MemoryRouter initialEntries={["/profile"]}>
        <ProfileScreen />
      </MemoryRouter>,
    );
    await act(async () => {});
    expect(screen.getByText("Expiring soon")).toBeTruthy();
    expect(screen.getByText("In 1 day")).toBeTruthy();
    expect(screen.getByText("N/A")).toBeTruthy();
    expect(screen.getByTestId("account-number").textContent).toBe("1234 5678 1234 5678");
  });

  it("copies the number without spaces and shows the tip for 2 s", async () => {
    fake.secrets.set("account_number", "1234 5678 90");
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    await open();
    vi.useFakeTimers();
    try {
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "Copy" }));
      });
      expect(writeText).toHaveBeenCalledWith("1234567890");
      expect(screen.getByText("Copied!")).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(1_999);
      });
      expect(screen.queryByText("Copied!")).toBeTruthy();
      await act(async () => {
        vi.advanceTimersByTime(1);
      });
      expect(screen.queryByText("Copied!")).toBe(null);
    } finally {
      vi.useRealTimers();
    }
  });

  it("without an account number there is no copy button", async () => {
    await open();
    expect(screen.getByTestId("account-number").textContent).toBe("N/A");
    expect(screen.queryByRole("button", { name: "Copy" })).toBe(null);
  });

  it("the auto-connect and notification switches store what they show", async () => {
    await open();
    const auto = screen.getByRole("switch", { name: "Auto connect" });
    const notes = screen.getByRole("switch", { name: "Notifications" });
    expect([isOn(auto), isOn(notes)]).toEqual([true, true]);
    fireEvent.click(auto);
    fireEvent.click(notes);
    await act(async () => {});
    expect([isOn(auto), isOn(notes)]).toEqual([false, false]);
    expect(fake.file.get("auto_connect")).toBe(false);
    expect(localStorage.getItem("quelmar.notifications.enabled")).toBe("false");
    fireEvent.click(notes);
    await act(async () => {});
    expect(localStorage.getItem("quelmar.notifications.enabled")).toBe("true");
    expect(fake.calls).toContain("notification.is_permission_granted");
  });
});
