import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { EventHandler } from "../../shared/bridge";
import { ConnectionProvider, useConnection, type ConnectionState } from "./ConnectionProvider";
import type { ConnectionDeps } from "./controller";

const signIn = vi.hoisted(() => ({ state: undefined as boolean | undefined, changed: () => {} }));
vi.mock("../../shared/signInState", () => ({
  currentSignIn: () => signIn.state,
  followSignIn: (f: () => void) => {
    signIn.changed = f;
    return () => {};
  },
}));

afterEach(cleanup);

describe("useConnection", () => {
  it("fails outside its provider with its own text", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    function Reader() {
      useConnection();
      return null;
    }
    expect(() => render(<Reader />)).toThrow("useConnection must be used within ConnectionProvider");
    errors.mockRestore();
  });

  it("follows the engine's events while signed in, and stops with the sign-out", async () => {
    const handlers = new Map<string, EventHandler>();
    const deps = {
      inShell: true,
      vpn: { connect: async () => null, disconnect: async () => null, status: async () => "disconnected", killSwitchEnabled: async () => false, prefetchConfig: async () => "" },
      listen: async (event: string, h: EventHandler) => {
        handlers.set(event, h);
        return async () => void handlers.delete(event);
      },
      getVpnCredentials: async () => null,
      getSelectedServer: async () => null,
      getAutoConnect: async () => false,
      storeChoice: async () => {},
      notices: {
        notifyOnce: async () => {},
        notifyStatusChange: async () => {},
        notifyLogLine: async () => {},
        notifyConnectedTo: async () => {},
        suppressLossNotices: () => {},
        ensureNotificationPermission: async () => true,
      },
      flagStore: { get: () => null, set: () => {} },
      defaultProfile: "https://x/default.ovpn",
      wait: async () => {},
      setTimer: () => 0,
      clearTimer: () => {},
    } satisfies ConnectionDeps;
    let ctx!: ConnectionState;
    function Reader() {
      ctx = useConnection();
      return <span>{ctx.status}</span>;
    }
    signIn.state = true;
    render(
      <ConnectionProvider deps={deps}>
        <Reader />
      </ConnectionProvider>,
    );
    await act(async () => {});
    expect(ctx.eventsReady).toBe(true);
    await act(async () => handlers.get("vpn-status")!({ event: "vpn-status", id: 1, payload: "connected" as never }));
    expect(screen.getByText("connected")).toBeTruthy();
    expect(ctx.isConnected).toBe(true);
    signIn.state = false;
    await act(async () => signIn.changed());
    expect(ctx.eventsReady).toBe(false);
    // The tray's Disconnect alone is kept, so that a tunnel left up can still be stopped.
    expect([...handlers.keys()]).toEqual(["tray-disconnect"]);
  });
});
