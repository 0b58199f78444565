import { describe, expect, it, vi } from "vitest";
import { newPasswordProblem, rateLimitWait, resendOutcome, resetStep, sendCodeOutcome, updateOutcome, verifyOutcome } from "./resetFlow";

describe("rateLimitWait", () => {
  it.each([
    ["Please wait 30 seconds", 30],
    ["Try again in 5 minutes or 300 seconds", 5], // the first run of digits
    ["wait12s", 12],
    ["0 seconds", 0],
    ["007", 7],
    ["Too many attempts", 60],
    ["", 60],
    [undefined, 60],
    [null, 60],
    [42, 60], // not a text
    ["٣٠ ثانية", 60], // only the digits 0-9 count
  ])("%j waits %i s", (message, wait) => {
    expect(rateLimitWait(message)).toBe(wait);
  });
});

const ok = { kind: "ok" };
const err = (error: string, more = {}) => ({ kind: "error", error, ...more });
const r = (response_code: unknown, response_message?: unknown) => ({ response_code, response_message });
const unavailable = { response_code: 500, response_message: "Service unavailable, try again" };

describe("sending the code", () => {
  it.each([
    ["null", null, err("Service unavailable. Please try again.")],
    ["200", r(200, "sent"), ok],
    ["400 with a message", r(400, "Address malformed"), err("Address malformed")],
    ["400 without", r(400, ""), err("Invalid email address.")],
    ["404 shows its own text", r(404, "No such user in db"), err("User not found. Please check your email address.")],
    ["429 with a number", r(429, "Wait 30 seconds"), err("Too many attempts. Please wait 30 seconds before trying again.", { wait: 30 })],
    ["429 without", r(429), err("Too many attempts. Please wait 60 seconds before trying again.", { wait: 60 })],
    ["429 with 0", r(429, "retry in 0 s"), err("Too many attempts. Please wait 0 seconds before trying again.", { wait: 0 })],
    ["the fixed failure reply", unavailable, err("Service unavailable, try again")],
    ["another code without a message", r(503), err("Failed to send reset code. Please try again.")],
    ["a body that is not an object", "oops", err("Failed to send reset code. Please try again.")],
    ["200 as text", r("200"), err("Failed to send reset code. Please try again.")],
  ])("%s", (_, reply, want) => {
    expect(sendCodeOutcome(reply)).toEqual(want);
  });
});

describe("checking the code", () => {
  it.each([
    ["null", null, err("Service unavailable. Please try again.")],
    ["200", r(200), ok],
    ["400", r(400, "bad"), err("Invalid code. Please check and try again.")],
    ["401", r(401, "x"), err("Code expired. Please request a new code.", { restart: true })],
    ["402", r(402), err("Code already used or invalid. Please request a new code.", { restart: true })],
    ["429", r(429, "slow down for 45s"), err("Too many attempts. Please wait 45 seconds.", { wait: 45 })],
    ["the fixed failure reply", unavailable, err("Service unavailable, try again")],
    ["another code", r(418), err("Verification failed. Please try again.")],
  ])("%s", (_, reply, want) => {
    expect(verifyOutcome(reply)).toEqual(want);
  });
});

describe("resending the code", () => {
  it.each([
    ["200", r(200), ok],
    ["429", r(429, "20"), err("Too many attempts. Please wait 20 seconds.", { wait: 20 })],
    ["null falls back, never throws", null, err("Failed to resend code. Please try again.")],
    ["404 shows the reply's message", r(404, "Unknown user"), err("Unknown user")],
    ["the fixed failure reply", unavailable, err("Service unavailable, try again")],
    ["no message", r(500), err("Failed to resend code. Please try again.")],
  ])("%s", (_, reply, want) => {
    expect(resendOutcome(reply)).toEqual(want);
  });
});

describe("the new password", () => {
  it.each([
    // password, confirmation, problem
    ["abc", "abd", "Passwords do not match"], // the match before the length
    ["short", "", "Passwords do not match"],
    ["seven77", "seven77", "Password must be at least 8 characters long"],
    ["eight888", "eight888", null],
    ["   8    ", "   8    ", null], // spaces count
    ["😀😀😀😀😀😀😀", "😀😀😀😀😀😀😀", "Password must be at least 8 characters long"], // characters, not code units
    ["Password1", "password1", "Passwords do not match"],
  ])("%j and %j", (pw, confirmation, problem) => {
    expect(newPasswordProblem(pw, confirmation)).toBe(problem);
  });

  it.each([
    ["null", null, err("Service unavailable. Please try again.")],
    ["200", r(200), ok],
    ["399", r(399, "short"), err("Password is too short. Please use at least 8 characters.")],
    ["400", r(400), err("Invalid code or expired. Please start over.", { restart: true })],
    ["401", r(401), err("Code expired. Please start over.", { restart: true })],
    ["another code with a message", r(500, "Database down"), err("Database down")],
    ["another code without", r(500), err("Failed to update password. Please try again.")],
  ])("reply %s", (_, reply, want) => {
    expect(updateOutcome(reply)).toEqual(want);
  });
});

describe("resetStep", () => {
  it.each([
    ["a step that ends", async () => {}, [true, false], [null], false],
    ["a step that throws", async () => { throw new Error("boom"); }, [true, false], [null, "An error occurred. Please try again."], true],
  ])("%s", async (_, step, flags, errors, logged) => {
    const running: boolean[] = [];
    const shown: (string | null)[] = [];
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    await resetStep((r) => running.push(r), (e) => shown.push(e), "Error verifying code:", step);
    expect(running).toEqual(flags);
    expect(shown).toEqual(errors);
    if (logged) expect(log).toHaveBeenCalledWith("Error verifying code:", expect.any(Error));
    else expect(log).not.toHaveBeenCalled();
    log.mockRestore();
  });
});
