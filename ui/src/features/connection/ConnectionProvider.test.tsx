import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ConnectionProvider, useConnection, type ConnectionState } from "./ConnectionProvider";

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

  it("starts disconnected and is connected only for the status \"connected\"", () => {
    let ctx!: ConnectionState;
    function Reader() {
      ctx = useConnection();
      return <span>{ctx.status}</span>;
    }
    render(
      <ConnectionProvider>
        <Reader />
      </ConnectionProvider>,
    );
    expect(screen.getByText("disconnected")).toBeTruthy();
    const seen: [string, boolean][] = [];
    for (const s of ["connecting", "connected", "waiting_network", "Connected", "disconnected"]) {
      act(() => ctx.setStatus(s));
      seen.push([ctx.status, ctx.isConnected]);
    }
    expect(seen).toEqual([
      ["connecting", false],
      ["connected", true],
      ["waiting_network", false],
      ["Connected", false],
      ["disconnected", false],
    ]);
  });
});
