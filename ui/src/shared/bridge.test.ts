import { afterEach, describe, expect, it, vi } from "vitest";

// The program's message handler, answering every call with `reply`.
async function bridgeAnswering(reply: unknown) {
  vi.resetModules();
  (window as unknown as { webkit?: unknown }).webkit = {
    messageHandlers: { qvpn: { postMessage: async () => reply } },
  };
  return await import("./bridge");
}

afterEach(() => {
  delete (window as unknown as { webkit?: unknown }).webkit;
});

describe("invoke", () => {
  it.each([
    ['{"ok":true,"value":"connected"}', { value: "connected" }],
    ['{"ok":true,"value":null}', { value: null }],
    ['{"ok":false,"error":"VPN connect already in progress."}', { error: "VPN connect already in progress." }],
    ["not json", { error: "malformed reply to vpn_status" }],
    ["", { error: "malformed reply to vpn_status" }],
    ["null", { error: "malformed reply to vpn_status" }],
    ['"connected"', { error: "malformed reply to vpn_status" }],
    ['{"ok":true}', { error: "malformed reply to vpn_status" }],
    ['{"ok":false,"error":17}', { error: "malformed reply to vpn_status" }],
    ['{"value":"connected"}', { error: "malformed reply to vpn_status" }],
  ])("the reply %j gives %j; a failure is always its text", async (reply, want) => {
    const bridge = await bridgeAnswering(reply);
    const out = await bridge.invoke("vpn_status").then(
      (value) => ({ value }),
      (error: unknown) => ({ error }),
    );
    expect(out).toEqual(want);
  });
});
