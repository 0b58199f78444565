// Dates are checked in a zone west of UTC, where reading a date alone as
// midnight UTC would land on the day before.
process.env.TZ = "America/New_York";

import { describe, expect, it } from "vitest";
import {
  errorMessage,
  formatAccountNumber,
  formatEndDate,
  showsKillSwitch,
  subscriptionDisplay,
} from "./ProfileScreenDisplay";

describe("subscription chip, from days_remaining alone", () => {
  it.each([
    [undefined, "unknown", "Unknown", "N/A"],
    [null, "unknown", "Unknown", "N/A"],
    ["", "unknown", "Unknown", "N/A"],
    ["soon", "unknown", "Unknown", "N/A"],
    [0, "expired", "Expired", "Expired"],
    [-2, "expired", "Expired", "Expired"],
    [1, "warning", "Expiring soon", "In 1 day"],
    [2, "warning", "Expiring soon", "In 2 days"],
    [3, "warning", "Expiring soon", "In 3 days"],
    [4, "ok", "Active", "In 4 days"],
    ["12", "ok", "Active", "In 12 days"],
  ])("%j: %s chip %j, %j", (d, chip, label, main) => {
    expect(subscriptionDisplay(d)).toEqual({ chip, label, main });
  });
});

describe("end date", () => {
  it("runs in a zone west of UTC", () => {
    expect(new Date("2026-03-05T00:00:00Z").getDate()).toBe(4);
  });

  it.each([
    ["2026-03-05", "2026.03.05"], // a date alone is shown as written
    ["2026-12-31", "2026.12.31"],
    [" 2026-01-01 ", "2026.01.01"],
    ["2026-03-05 14:30:00", "2026.03.05"], // local date and time
    ["2026-03-05T23:30:00", "2026.03.05"],
    ["2026-03-05T02:00:00Z", "2026.03.04"], // a moment, in the local calendar
    ["2026-03-05T12:00:00+01:00", "2026.03.05"],
    ["2026-03-05T03:00:00.250Z", "2026.03.04"],
    ["2026-02-30", "N/A"],
    ["soon", "N/A"],
    ["March 5, 2026", "N/A"],
    ["", "N/A"],
    [undefined, "N/A"],
    [null, "N/A"],
  ])("%j shows %j", (at, shown) => {
    expect(formatEndDate(at)).toBe(shown);
  });
});

describe("account number", () => {
  it.each([
    ["1234567812345678", "1234 5678 1234 5678"],
    ["1234567890", "1234 5678 90"],
    [" 1234 5678\t90 ", "1234 5678 90"],
    ["   ", "   "],
    ["", "N/A"],
    [null, "N/A"],
  ])("%j shows %j", (n, shown) => {
    expect(formatAccountNumber(n)).toBe(shown);
  });
});

describe("the alert's error text", () => {
  it.each([
    ["helper failed", "helper failed"],
    [new Error("boom"), "boom"],
    [{ message: "no table" }, "no table"],
    [{ code: 3 }, '{\n  "code": 3\n}'],
    [undefined, "undefined"],
  ])("%j gives %j", (e, text) => {
    expect(errorMessage(e)).toBe(text);
  });
});

it.each([
  ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", true],
  ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", false],
])("the kill-switch row under %j is shown: %s", (ua, shown) => {
  expect(showsKillSwitch(ua)).toBe(shown);
});
