// Decisions about a subscription, as pure functions: when it counts as run
// out, which reminder is due, which period a reminder belongs to, and whether
// a cached home reply may still be shown.
import type { HomeData, SubscriptionInfo } from "../../shared/api";
import { otherLocalKeys } from "../../shared/storage";

export const POLL_PAUSE_MS = 600_000;
export const FOREGROUND_THROTTLE_MS = 3_000;
export const HOME_CACHE_MAX_AGE_MS = 86_400_000;
export const HOME_CACHE_VERSION = 1;

export type ReminderStage = "7d" | "3d" | "1d" | "expired";

export const REMINDER_TITLE = "Quelmar VPN";
export const reminderBodies: Record<ReminderStage, string> = {
  "7d": "Your subscription expires in 7 days.",
  "3d": "Your subscription expires in 3 days.",
  "1d": "Your subscription expires tomorrow.",
  expired: "Your subscription has expired. Renew to keep using Quelmar VPN.",
};

type MaybeSubscription = SubscriptionInfo | null | undefined;

/**
 * The day count when the service gave one: absent, null, blank and
 * non-numeric values give none.
 */
export function dayCount(sub: { days_remaining?: unknown } | null | undefined): number | null {
  const v = sub?.days_remaining;
  if (typeof v !== "number" && typeof v !== "string") return null;
  if (typeof v === "string" && v.trim() === "") return null;
  const n = Number(v);
  return Number.isFinite(n) ? n : null;
}

/**
 * Whether the tunnel must go down. Here a missing day count is 0, so a
 * subscription the service cannot date counts as run out.
 */
export function isSubscriptionExpired(sub: { days_remaining?: unknown; expired?: unknown } | null | undefined): boolean {
  if (!sub) return false;
  if (sub.expired === true) return true;
  return (dayCount(sub) ?? 0) <= 0;
}

/** The reminder due now; a missing day count gives none (unless the service says expired). */
export function reminderStage(sub: MaybeSubscription): ReminderStage | null {
  if (!sub) return null;
  const days = dayCount(sub);
  if (sub.expired === true || (days ?? 1) <= 0) return "expired";
  if (days === null) return null;
  if (days <= 1) return "1d";
  if (days <= 3) return "3d";
  if (days <= 7) return "7d";
  return null;
}

/** Names the subscription period, so that each reminder comes once per period. */
export function reminderCycleKey(sub: MaybeSubscription): string | null {
  if (!sub) return null;
  const at = sub.expires_at;
  if (typeof at === "string" && at.trim() !== "") return at.trim();
  const days = dayCount(sub);
  return days === null ? null : `days:${String(days)}`;
}

export const REMINDER_MARK_PREFIX = otherLocalKeys.subscriptionReminderPrefix;
export const reminderMarkKey = (cycleKey: string, stage: ReminderStage) => `${REMINDER_MARK_PREFIX}:${cycleKey}:${stage}`;

/** Members that carry sign-in secrets; they never reach a log line or the cache. */
const SECRET_MEMBERS = new Set(["token", "account_number", "vpn_auth", "password"]);

/** A copy without the secret members, at any depth. */
export function withoutSecrets<T>(value: T): T {
  if (Array.isArray(value)) return value.map(withoutSecrets) as T;
  if (typeof value === "object" && value !== null) {
    const out: Record<string, unknown> = {};
    for (const [k, v] of Object.entries(value)) if (!SECRET_MEMBERS.has(k)) out[k] = withoutSecrets(v);
    return out as T;
  }
  return value;
}

/** The cache entry for a home reply written at `now`. */
export function homeCacheText(data: HomeData, now: number): string {
  return JSON.stringify({ v: HOME_CACHE_VERSION, ts: now, data: withoutSecrets(data) });
}

/** The cached home reply when it still counts at `now`, else null (the entry is left as it is). */
export function readHomeCache(text: string | null, now: number): HomeData | null {
  if (text === null) return null;
  let entry: unknown;
  try {
    entry = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof entry !== "object" || entry === null) return null;
  const { v, ts, data } = entry as { v?: unknown; ts?: unknown; data?: unknown };
  if (v !== HOME_CACHE_VERSION || typeof ts !== "number" || !Number.isFinite(ts)) return null;
  if (typeof data !== "object" || data === null) return null;
  // A stamp ahead of the clock (a clock set back since) counts as expired: it
  // would otherwise never expire.
  const age = now - ts;
  return age >= 0 && age <= HOME_CACHE_MAX_AGE_MS ? (data as HomeData) : null;
}
