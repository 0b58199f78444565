// The step every successful sign-in and registration ends in, and how a
// sign-in reply becomes the form's error text.
import type { LoginReply } from "../../shared/api";
import { saveAuth } from "../../shared/storage";
import { messageOr, replyCode, SERVICE_UNAVAILABLE } from "./replies";

/** The error a sign-in or registration reply shows, or null when it signed the user in. */
export function signInFailure(reply: unknown, fallback: string): string | null {
  if (reply === null || reply === undefined) return SERVICE_UNAVAILABLE;
  if (replyCode(reply) !== 200) return messageOr(reply, fallback);
  return null;
}

/**
 * Stores the login, then runs the continuation (the subscription, the next
 * screen) and waits for it, so that the form stays busy until the screen has
 * moved on: idle before, a second press would make a second account. A
 * failure to store is logged and thrown on to the screen; nothing navigates
 * then. A failing continuation is only logged: the login is stored by then.
 */
export async function completeSignIn(reply: LoginReply, continuation?: () => Promise<void>): Promise<void> {
  try {
    // Without a token the guards would see no login while the continuation
    // went on to the connection screen: report it as the failure it is.
    if (typeof reply.token !== "string" || reply.token === "") throw new Error("the sign-in reply holds no token");
    await saveAuth(reply.token, typeof reply.device_name === "string" ? reply.device_name : "", reply.vpn_auth, reply.account_number);
  } catch (e) {
    console.error("Error storing authentication data:", e);
    throw e;
  }
  if (continuation) {
    await continuation().catch((e: unknown) => console.error("Sign-in continuation failed:", e));
  }
}
