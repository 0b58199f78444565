// The password reset screens' decisions: what each reply of the account
// service shows and does, and the frame every one of their requests runs in.
import { messageOr, replyCode, SERVICE_UNAVAILABLE } from "./replies";

/** How long a rate-limited user waits: the first run of digits in the message, else 60 seconds. */
export function rateLimitWait(message: unknown): number {
  const digits = typeof message === "string" ? /[0-9]+/.exec(message) : null;
  return digits ? Number(digits[0]) : 60;
}

export type Outcome =
  | { kind: "ok" }
  /** `wait`: seconds to count down (a countdown runs only above 0); `restart`: back to the start of the flow shortly. */
  | { kind: "error"; error: string; wait?: number; restart?: boolean };

const fail = (error: string, more: { wait?: number; restart?: boolean } = {}): Outcome => ({ kind: "error", error, ...more });

function rateLimited(reply: unknown, text: (seconds: number) => string): Outcome {
  const wait = rateLimitWait((reply as { response_message?: unknown }).response_message);
  return fail(text(wait), { wait });
}

export const texts = {
  exception: "An error occurred. Please try again.",
  passwordsDiffer: "Passwords do not match",
  passwordTooShort: "Password must be at least 8 characters long",
} as const;

/** The reply to "Send Code". */
export function sendCodeOutcome(reply: unknown): Outcome {
  if (reply === null || reply === undefined) return fail(SERVICE_UNAVAILABLE);
  switch (replyCode(reply)) {
    case 200:
      return { kind: "ok" };
    case 400:
      return fail(messageOr(reply, "Invalid email address."));
    case 404:
      return fail("User not found. Please check your email address.");
    case 429:
      return rateLimited(reply, (s) => `Too many attempts. Please wait ${s} seconds before trying again.`);
    default:
      return fail(messageOr(reply, "Failed to send reset code. Please try again."));
  }
}

/** The reply to a code check. */
export function verifyOutcome(reply: unknown): Outcome {
  if (reply === null || reply === undefined) return fail(SERVICE_UNAVAILABLE);
  switch (replyCode(reply)) {
    case 200:
      return { kind: "ok" };
    case 400:
      return fail("Invalid code. Please check and try again.");
    case 401:
      return fail("Code expired. Please request a new code.", { restart: true });
    case 402:
      return fail("Code already used or invalid. Please request a new code.", { restart: true });
    case 429:
      return rateLimited(reply, (s) => `Too many attempts. Please wait ${s} seconds.`);
    default:
      return fail(messageOr(reply, "Verification failed. Please try again."));
  }
}

/** The reply to "Resend code"; a null reply counts as any other failure. */
export function resendOutcome(reply: unknown): Outcome {
  const code = replyCode(reply);
  if (code === 200) return { kind: "ok" };
  if (code === 429) return rateLimited(reply, (s) => `Too many attempts. Please wait ${s} seconds.`);
  return fail(messageOr(reply, "Failed to resend code. Please try again."));
}

/** What the two password fields say before anything is sent; null when they may be sent. The match is checked first. */
export function newPasswordProblem(password: string, confirmation: string): string | null {
  if (password !== confirmation) return texts.passwordsDiffer;
  // Characters as the user sees them, spaces included.
  if (Array.from(password).length < 8) return texts.passwordTooShort;
  return null;
}

/** The reply to setting the new password. */
export function updateOutcome(reply: unknown): Outcome {
  if (reply === null || reply === undefined) return fail(SERVICE_UNAVAILABLE);
  switch (replyCode(reply)) {
    case 200:
      return { kind: "ok" };
    case 399:
      return fail("Password is too short. Please use at least 8 characters.");
    case 400:
      return fail("Invalid code or expired. Please start over.", { restart: true });
    case 401:
      return fail("Code expired. Please start over.", { restart: true });
    default:
      return fail(messageOr(reply, "Failed to update password. Please try again."));
  }
}

/**
 * One request of the reset flow: its flag raised and the error line cleared
 * while it runs; an unexpected failure is logged under `consoleLine` and shown
 * as the flow's common text.
 */
export async function resetStep(
  setRunning: (running: boolean) => void,
  setError: (error: string | null) => void,
  consoleLine: string,
  step: () => Promise<void>,
): Promise<void> {
  setRunning(true);
  setError(null);
  try {
    await step();
  } catch (e) {
    console.error(consoleLine, e);
    setError(texts.exception);
  } finally {
    setRunning(false);
  }
}
