import { describe, expect, it } from "vitest";
import {
  HOME_CACHE_MAX_AGE_MS,
  homeCacheText,
  isSubscriptionExpired,
  readHomeCache,
  reminderCycleKey,
  reminderStage,
  withoutSecrets,
} from "./rules";

describe("expiry against reminder stage", () => {
  it.each([
    // days_remaining, expired, expired for the disconnect, stage
    [8, false, false, null],
    [7, false, false, "7d"],
    [5, false, false, "7d"],
    [4, false, false, "7d"],
    [3, false, false, "3d"],
    [2, false, false, "3d"],
    [1, false, false, "1d"],
    [0.5, false, false, "1d"],
    [0, false, true, "expired"],
    [-3, false, true, "expired"],
    [30, true, true, "expired"],
    ["5", false, false, "7d"],
    // a missing count is 0 for the disconnect and no stage for the reminder
    [undefined, false, true, null],
    [null, false, true, null],
    ["", false, true, null],
    ["  ", false, true, null],
    ["soon", false, true, null],
    [undefined, true, true, "expired"],
  ])("days %j, expired %j: expired %j, stage %j", (days, expired, isExpired, stage) => {
    const sub = { days_remaining: days as number, expired };
    expect(isSubscriptionExpired(sub)).toBe(isExpired);
    expect(reminderStage(sub)).toBe(stage);
  });

  it("no subscription is neither expired nor due a reminder", () => {
    expect(isSubscriptionExpired(null)).toBe(false);
    expect(reminderStage(undefined)).toBe(null);
  });
});

describe("reminder cycle key", () => {
  it.each([
    [{ expires_at: " 2026-03-05T10:00:00Z ", days_remaining: 3 }, "2026-03-05T10:00:00Z"],
    [{ expires_at: "", days_remaining: 3 }, "days:3"],
    [{ expires_at: "   ", days_remaining: 7 }, "days:7"],
    [{ days_remaining: "6" }, "days:6"],
    [{ days_remaining: 2.5 }, "days:2.5"],
    [{ days_remaining: null }, null],
    [{}, null],
  ])("%j gives %j", (sub, key) => {
    expect(reminderCycleKey(sub)).toBe(key);
  });
});

describe("home cache", () => {
  const now = 1_800_000_000_000;
  const data = { response_code: 200, user: { email: "a@b.c" }, subscription: { days_remaining: 9 } };
  const hours = (h: number) => h * 3_600_000;
  const entry = (e: unknown) => JSON.stringify(e);

  it.each([
    ["written 23 h ago", entry({ v: 1, ts: now - hours(23), data }), true],
    ["written exactly 24 h ago", entry({ v: 1, ts: now - HOME_CACHE_MAX_AGE_MS, data }), true],
    ["written 24 h and 1 ms ago", entry({ v: 1, ts: now - HOME_CACHE_MAX_AGE_MS - 1, data }), false],
    ["written 25 h ago", entry({ v: 1, ts: now - hours(25), data }), false],
    ["written just now", entry({ v: 1, ts: now, data }), true],
    ["stamped 1 ms ahead of the clock", entry({ v: 1, ts: now + 1, data }), false],
    ["stamped a year ahead of the clock", entry({ v: 1, ts: now + hours(24 * 365), data }), false],
    ["of another version", entry({ v: 2, ts: now - hours(1), data }), false],
    ["with the version as text", entry({ v: "1", ts: now - hours(1), data }), false],
    ["without a time", entry({ v: 1, data }), false],
    ["without data", entry({ v: 1, ts: now }), false],
    ["that is not JSON", "{v:1", false],
    ["that is JSON null", "null", false],
    ["absent", null, false],
  ])("an entry %s counts: %s", (_what, text, counts) => {
    expect(readHomeCache(text, now)).toEqual(counts ? data : null);
  });

  it("a written entry reads back as version 1 with its time", () => {
    const text = homeCacheText(data, now);
    expect(JSON.parse(text)).toEqual({ v: 1, ts: now, data });
    expect(readHomeCache(text, now + hours(23))).toEqual(data);
  });
});

describe("sign-in secrets never leave in a copy", () => {
  it("drops token, account_number, vpn_auth and password at any depth", () => {
    const home = {
      response_code: 200,
      token: "t",
      user: { email: "a@b.c", account_number: "1234", devices: [{ name: "x", password: "p", vpn_auth: { username: "u" } }] },
      subscription: { days_remaining: 3, nested: { deeper: { token: "t2", keep: 1 } } },
    };
    expect(withoutSecrets(home)).toEqual({
      response_code: 200,
      user: { email: "a@b.c", devices: [{ name: "x" }] },
      subscription: { days_remaining: 3, nested: { deeper: { keep: 1 } } },
    });
    expect(JSON.parse(homeCacheText(home, 0)).data).toEqual(withoutSecrets(home));
    // the original is left as it was
    expect(home.user.account_number).toBe("1234");
  });
});
