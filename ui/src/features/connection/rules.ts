// Decisions of the connection side, as pure functions: which texts are
// statuses, what a failure's text is, how the view follows the status, the
// days chip, the account number and whether auto-connect may go ahead.

import { dayCount, isSubscriptionExpired } from "../subscription/rules";

export type VpnStatusText = "disconnected" | "waiting_network" | "connecting" | "connected";

const STATUSES: ReadonlySet<string> = new Set(["disconnected", "waiting_network", "connecting", "connected"]);

/** Only the engine's four texts, exactly as written, count as a status. */
export function isStatus(text: unknown): text is VpnStatusText {
  return typeof text === "string" && STATUSES.has(text);
}

/** "connecting" and "waiting_network": a tunnel is on its way. */
export function isBusyStatus(text: string): boolean {
  return text === "connecting" || text === "waiting_network";
}

export const MISSING_CREDENTIALS = "Missing VPN credentials. Please log in again.";

/** What the screen shows for a status; anything but the four texts looks disconnected. */
export interface StatusView {
  look: "connected" | "busy" | "disconnected";
  badge: string;
  button: string;
  buttonDisabled: boolean;
}

export function statusView(status: string): StatusView {
  switch (status) {
    case "connected":
      return { look: "connected", badge: "Secured connection", button: "Disconnect", buttonDisabled: false };
    case "waiting_network":
      // Pressing it gives up waiting: it disconnects.
      return { look: "busy", badge: "Waiting for network...", button: "Waiting for network", buttonDisabled: false };
    case "connecting":
      return { look: "busy", badge: "Connecting...", button: "Connecting", buttonDisabled: true };
    default:
      return { look: "disconnected", badge: "Unsecured connection", button: "Connect", buttonDisabled: false };
  }
}

interface SubscriptionLike {
  days_remaining?: unknown;
  expired?: unknown;
}

/**
 * Whether a connect is refused. Subscription data not loaded yet counts as
 * run out, so nothing connects before the service has vouched for the account.
 */
export function connectRefusedByExpiry(sub: SubscriptionLike | null | undefined): boolean {
  return !sub || isSubscriptionExpired(sub);
}

export const DAYS_LEFT_COLOR = "#00B252";
export const NO_DAYS_COLOR = "#EF4444";

/** The days chip: a count of zero or less, or none, is in the run-out red. */
export function daysChip(sub: SubscriptionLike | null | undefined): { text: string; color: string } {
  const n = dayCount(sub);
  if (n === null) return { text: "0 days", color: NO_DAYS_COLOR };
  return { text: `${n} ${n === 1 ? "day" : "days"}`, color: n <= 0 ? NO_DAYS_COLOR : DAYS_LEFT_COLOR };
}

/** Groups of four, white space removed; "N/A" when there is none. */
export function formatAccountNumber(n: string | null | undefined): string {
  const compact = (n ?? "").replace(/\s+/g, "");
  if (compact === "") return "N/A";
  return compact.match(/.{1,4}/g)!.join(" ");
}

/** What the clipboard gets: the number without any white space. */
export function accountNumberForClipboard(n: string | null | undefined): string {
  return (n ?? "").replace(/\s+/g, "");
}

/** The conditions of auto-connect, in the order they are checked. */
export type AutoConnectStop =
  | "new user"
  | "auto-connect off"
  | "superseded"
  | "disconnected by the user"
  | "never connected"
  | "subscription expired"
  | "not disconnected";

export interface AutoConnectSteps {
  isNewUser: boolean;
  autoConnectOn: () => Promise<boolean>;
  superseded: () => boolean;
  manualDisabled: () => boolean;
  hasConnectedOnce: () => boolean;
  expired: () => boolean;
  /** The engine's status; on failure the screen's own. */
  nativeStatus: () => Promise<string>;
}

/** Walks the conditions in order; null means connect. The later conditions are not looked at once one fails. */
export async function autoConnectStop(s: AutoConnectSteps): Promise<AutoConnectStop | null> {
  if (s.isNewUser) return "new user";
  if (!(await s.autoConnectOn())) return "auto-connect off";
  if (s.superseded()) return "superseded";
  if (s.manualDisabled()) return "disconnected by the user";
  if (!s.hasConnectedOnce()) return "never connected";
  if (s.expired()) return "subscription expired";
  if ((await s.nativeStatus()) !== "disconnected") return "not disconnected";
  // The status answer took a while: a newer evaluation or a leave may have come meanwhile.
  if (s.superseded()) return "superseded";
  return null;
}

/** "newUser=true" in the query. */
export function isNewUserQuery(search: string): boolean {
  return new URLSearchParams(search).get("newUser") === "true";
}

/** "newUser=true&oneClick=true": just registered with one click. */
export function isOneClickWelcome(search: string): boolean {
  const q = new URLSearchParams(search);
  return q.get("newUser") === "true" && q.get("oneClick") === "true";
}

/** The name announced when a connect started by the user comes up. */
export function pendingNameFor(storedName: string | null | undefined, shownName: string | null | undefined): string {
  for (const n of [storedName, shownName]) {
    const t = (n ?? "").trim();
    if (t !== "") return t;
  }
  return "your selected server";
}
