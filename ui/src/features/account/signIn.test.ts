import { beforeEach, describe, expect, it, vi } from "vitest";

const saveAuth = vi.hoisted(() => vi.fn(async (..._args: unknown[]) => {}));
vi.mock("../../shared/storage", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../shared/storage")>()),
  saveAuth,
}));

import { completeSignIn, signInFailure } from "./signIn";
import { compactAccountNumber } from "./AccountNumberLoginScreen";

const fallback = "Login failed. Please check your credentials.";
const success = { response_code: 200, token: "t", device_name: "d", vpn_auth: { username: "u", password: "p" }, account_number: "1" };

beforeEach(() => {
  saveAuth.mockReset();
  saveAuth.mockImplementation(async () => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("signInFailure", () => {
  it.each([
    ["a literal null", null, "Service unavailable. Please try again."],
    ["the fixed failure reply", { response_code: 500, response_message: "Service unavailable, try again" }, "Service unavailable, try again"],
    ["a failure with a message", { response_code: 401, response_message: "Wrong password" }, "Wrong password"],
    ["a failure with an empty message", { response_code: 400, response_message: "" }, fallback],
    ["a failure without a message", { response_code: 403 }, fallback],
    ["a message that is not text", { response_code: 403, response_message: 7 }, fallback],
    ["no code at all", {}, fallback],
    ["200 as text", { response_code: "200" }, fallback],
    ["a body that is not an object", 42, fallback],
    ["success", success, null],
  ])("%s", (_, reply, want) => {
    expect(signInFailure(reply, fallback)).toBe(want);
  });
});

describe("compactAccountNumber", () => {
  it.each([
    ["1234 5678 1234 5678", "1234567812345678"],
    [" 1234\t5678\n9012 ", "123456789012"],
    ["1234\u00a05678", "12345678"], // a no-break space from a paste
    ["   ", ""], // passes the required check and sends an empty number
    ["12-34", "12-34"],
  ])("%j is sent as %j", (typed, sent) => {
    expect(compactAccountNumber(typed)).toBe(sent);
  });
});

describe("completeSignIn", () => {
  it("stores the reply's fields and completes only once the continuation has moved on", async () => {
    let finish!: () => void;
    const continuation = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    let done = false;
    const completing = completeSignIn(success, continuation).then(() => (done = true));
    await vi.waitFor(() => expect(continuation).toHaveBeenCalledTimes(1));
    expect(saveAuth).toHaveBeenCalledWith("t", "d", { username: "u", password: "p" }, "1");
    await new Promise((r) => setTimeout(r, 10));
    expect(done).toBe(false);
    finish();
    await completing;
    expect(done).toBe(true);
  });

  it("a failing continuation is logged, and the sign-in still completes", async () => {
    await expect(completeSignIn(success, async () => Promise.reject(new Error("no route")))).resolves.toBeUndefined();
    expect(console.error).toHaveBeenCalledWith("Sign-in continuation failed:", expect.any(Error));
  });

  it("starts the continuation only once the login is stored", async () => {
    const order: string[] = [];
    saveAuth.mockImplementation(async () => {
      await Promise.resolve();
      order.push("saved");
    });
    await completeSignIn(success, async () => void order.push("continued"));
    expect(order).toEqual(["saved", "continued"]);
  });

  it.each([
    ["storing fails", success, new Error("no credentials")],
    ["the reply has no token", { ...success, token: undefined }, null],
    ["the token is empty", { ...success, token: "" }, null],
  ])("when %s it logs, throws on and never continues", async (_, reply, storeError) => {
    if (storeError) saveAuth.mockRejectedValue(storeError);
    const continuation = vi.fn(async () => {});
    await expect(completeSignIn(reply, continuation)).rejects.toBeTruthy();
    expect(continuation).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith("Error storing authentication data:", expect.anything());
  });
});
