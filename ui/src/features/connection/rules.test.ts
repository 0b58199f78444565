import { describe, expect, it } from "vitest";
import {
  autoConnectStop,
  connectRefusedByExpiry,
  daysChip,
  formatAccountNumber,
  isOneClickWelcome,
  isStatus,
  pendingNameFor,
  statusView,
  type AutoConnectSteps,
} from "./rules";
import { profileSourceFor } from "../../shared/profileSource";

const RED = "#EF4444";
const GREEN = "#00B252";

describe("days chip", () => {
  it.each([
    [{ days_remaining: 30 }, "30 days", GREEN],
    [{ days_remaining: 1 }, "1 day", GREEN],
    [{ days_remaining: "5" }, "5 days", GREEN],
    [{ days_remaining: 0 }, "0 days", RED],
    // A negative count means the time ran out: the expired colour, never green.
    [{ days_remaining: -3 }, "-3 days", RED],
    [{ days_remaining: -1 }, "-1 days", RED],
    [{ days_remaining: null }, "0 days", RED],
    [{}, "0 days", RED],
    [null, "0 days", RED],
    [{ days_remaining: "" }, "0 days", RED],
    [{ days_remaining: "soon" }, "0 days", RED],
  ])("%j shows %s in %s", (sub, text, color) => {
    expect(daysChip(sub)).toEqual({ text, color });
  });
});

describe("connect refused by expiry", () => {
  it.each([
    [null, true], // not loaded yet
    [{ days_remaining: 3, expired: false }, false],
    [{ days_remaining: 3, expired: true }, true],
    [{ days_remaining: 0 }, true],
    [{ days_remaining: -2 }, true],
    [{ expired: false }, true],
    [{ days_remaining: "12" }, false],
  ])("%j: %s", (sub, refused) => expect(connectRefusedByExpiry(sub)).toBe(refused));
});

describe("status view", () => {
  // The four statuses' looks are checked on the screen itself (the browser
  // test of the view per status); here only what no event there can send.
  it.each(["Connected", "error: TLS handshake failed", ""])("%j, no status, looks disconnected", (text) => {
    expect(statusView(text)).toEqual({ look: "disconnected", badge: "Unsecured connection", button: "Connect", buttonDisabled: false });
  });

  it("only the four texts, exactly, are statuses", () => {
    expect(["disconnected", "waiting_network", "connecting", "connected", "error: x", " connected", ""].map(isStatus)).toEqual([
      true, true, true, true, false, false, false,
    ]);
  });
});

describe("texts", () => {
  it.each([
    ["1234567812345678", "1234 5678 1234 5678"],
    [" 1234 5678\t90 ", "1234 5678 90"],
    ["", "N/A"],
    [null, "N/A"],
  ])("account number %j reads %s", (n, t) => expect(formatAccountNumber(n)).toBe(t));

  it.each([
    [" Germany – Berlin ", "Shown", "Germany – Berlin"],
    [null, " Shown ", "Shown"],
    ["  ", null, "your selected server"],
  ])("pending name of %j, %j is %s", (a, b, want) => expect(pendingNameFor(a, b)).toBe(want));

  it.each([
    ["?newUser=true&oneClick=true", true],
    ["?oneClick=true&newUser=true", true],
    ["?newUser=true", false],
    ["", false],
  ])("one-click welcome for %j: %s", (q, want) => expect(isOneClickWelcome(q)).toBe(want));
});

describe("profile source of a connect", () => {
  const DEFAULT = "https://profiles.example.net/openvpn/quelmar-switzerland.ovpn";
  const path = "/tmp/quelmar-vpn-desktop/config-7.ovpn";
  const url = "https://profiles.example.net/openvpn/de-berlin.ovpn";
  it.each([
    ["no choice", null, false, DEFAULT],
    ["an empty profile", { configUrl: "  " }, false, DEFAULT],
    ["a URL, kill switch off", { configUrl: ` ${url} ` }, false, url],
    ["a URL, kill switch on", { configUrl: url }, true, url],
    // A prefetched path names a file of this run only while the kill switch holds.
    ["a prefetched path, kill switch on", { configUrl: path, profileUrl: url }, true, path],
    ["a prefetched path, kill switch off", { configUrl: path, profileUrl: url }, false, url],
    ["a path of an earlier release without URL", { configUrl: path }, false, path],
    ["a path with a blank URL", { configUrl: path, profileUrl: " " }, false, path],
  ])("%s", (_, choice, on, want) => expect(profileSourceFor(choice, on, DEFAULT)).toBe(want));
});

describe("auto-connect conditions, in their order", () => {
  const base = (): AutoConnectSteps & { asked: string[] } => {
    const asked: string[] = [];
    return {
      asked,
      isNewUser: false,
      autoConnectOn: async () => (asked.push("auto"), true),
      superseded: () => (asked.push("superseded"), false),
      manualDisabled: () => (asked.push("manual"), false),
      hasConnectedOnce: () => (asked.push("once"), true),
      expired: () => (asked.push("expired"), false),
      nativeStatus: async () => (asked.push("status"), "disconnected"),
    };
  };
  type Change = Partial<Record<"isNewUser" | "auto" | "superseded" | "manual" | "once" | "expired", boolean>> & { status?: string };
  it.each<[string, Change, string | null, string[]]>([
    ["all hold: connect", {}, null, ["auto", "superseded", "manual", "once", "expired", "status", "superseded"]],
    ["a new user", { isNewUser: true }, "new user", []],
    ["auto-connect off", { auto: false }, "auto-connect off", ["auto"]],
    ["superseded", { superseded: true }, "superseded", ["auto", "superseded"]],
    ["disconnected by the user", { manual: true }, "disconnected by the user", ["auto", "superseded", "manual"]],
    ["never connected", { once: false }, "never connected", ["auto", "superseded", "manual", "once"]],
    ["subscription expired", { expired: true }, "subscription expired", ["auto", "superseded", "manual", "once", "expired"]],
    ["already connected", { status: "connected" }, "not disconnected", ["auto", "superseded", "manual", "once", "expired", "status"]],
    ["waiting for the network", { status: "waiting_network" }, "not disconnected", ["auto", "superseded", "manual", "once", "expired", "status"]],
  ])("%s", async (_, c, stop, asked) => {
    const s = base();
    if (c.isNewUser !== undefined) s.isNewUser = c.isNewUser;
    if (c.auto !== undefined) s.autoConnectOn = async () => (s.asked.push("auto"), c.auto!);
    if (c.superseded !== undefined) s.superseded = () => (s.asked.push("superseded"), c.superseded!);
    if (c.manual !== undefined) s.manualDisabled = () => (s.asked.push("manual"), c.manual!);
    if (c.once !== undefined) s.hasConnectedOnce = () => (s.asked.push("once"), c.once!);
    if (c.expired !== undefined) s.expired = () => (s.asked.push("expired"), c.expired!);
    if (c.status !== undefined) s.nativeStatus = async () => (s.asked.push("status"), c.status!);
    expect(await autoConnectStop(s)).toBe(stop);
    expect(s.asked).toEqual(asked);
  });

  it("a newer evaluation while the status is asked supersedes this one", async () => {
    let current = true;
    const s = base();
    s.superseded = () => !current;
    s.nativeStatus = async () => {
      current = false;
      return "disconnected";
    };
    expect(await autoConnectStop(s)).toBe("superseded");
  });
});
