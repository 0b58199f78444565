// What the profile screen shows, as pure functions of the stored values.
import { dayCount } from "../subscription/rules";

export type ChipState = "ok" | "warning" | "expired" | "unknown";

export interface SubscriptionDisplay {
  chip: ChipState;
  label: string;
  main: string;
}

/** From `days_remaining` alone: the `expired` flag plays no part here. */
export function subscriptionDisplay(daysRemaining: unknown): SubscriptionDisplay {
  const d = dayCount({ days_remaining: daysRemaining as number });
  if (d === null) return { chip: "unknown", label: "Unknown", main: "N/A" };
  if (d <= 0) return { chip: "expired", label: "Expired", main: "Expired" };
  const main = `In ${d} ${d === 1 ? "day" : "days"}`;
  return d <= 3 ? { chip: "warning", label: "Expiring soon", main } : { chip: "ok", label: "Active", main };
}

const two = (n: number) => String(n).padStart(2, "0");
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})?$/;

/**
 * The end date as year.month.day. A date alone names a calendar day and is
 * shown as written: read as midnight UTC it would show the day before west of
 * UTC. A date with a time is a moment and is shown in the local calendar.
 */
export function formatEndDate(expiresAt: unknown): string {
  if (typeof expiresAt !== "string" || expiresAt.trim() === "") return "N/A";
  const text = expiresAt.trim().replace(" ", "T");
  const day = DATE_ONLY.exec(text);
  if (day) {
    const [y, m, d] = [Number(day[1]), Number(day[2]), Number(day[3])];
    const check = new Date(Date.UTC(y, m - 1, d));
    const real = check.getUTCFullYear() === y && check.getUTCMonth() === m - 1 && check.getUTCDate() === d;
    return real ? `${day[1]}.${day[2]}.${day[3]}` : "N/A";
  }
  if (!DATE_TIME.test(text)) return "N/A";
  const at = new Date(text);
  if (Number.isNaN(at.getTime())) return "N/A";
  return `${String(at.getFullYear()).padStart(4, "0")}.${two(at.getMonth() + 1)}.${two(at.getDate())}`;
}

/** Groups of four from the left; white space of the stored text is dropped. */
export function formatAccountNumber(accountNumber: string | null | undefined): string {
  if (!accountNumber) return "N/A";
  const bare = accountNumber.replace(/\s+/g, "");
  if (bare === "") return accountNumber;
  return bare.match(/.{1,4}/g)!.join(" ");
}

/** The account number as it is copied: without any white space. */
export const accountNumberForCopy = (accountNumber: string) => accountNumber.replace(/\s+/g, "");

/** The engine's error as the alert shows it. */
export function errorMessage(e: unknown): string {
  if (typeof e === "string") return e;
  if (typeof e === "object" && e !== null && "message" in e) return String((e as { message: unknown }).message);
  try {
    const json = JSON.stringify(e, null, 2);
    return json === undefined ? String(e) : json;
  } catch {
    return String(e);
  }
}

export const killSwitchFailedText = (e: unknown) => `Kill switch failed:\n\n${errorMessage(e)}`;

export const signOutStoppedText = (e: unknown) =>
  `You are still logged in: the kill switch is still on and would block the internet outside the VPN. Turn it off, then log out again.\n\n${errorMessage(e)}`;

export const killSwitchOnSignedOutText =
  "The kill switch is on: it blocks the internet outside the VPN, the login too. Turn it off to log in.";

export const signOutKeptText =
  "You are still logged in: the login could not be removed from the system's keyring. Unlock the keyring, then log out again.";

/** The kill-switch row is left out where the engine has no kill switch. */
export const showsKillSwitch = (userAgent: string) => !userAgent.toLowerCase().includes("mac");
