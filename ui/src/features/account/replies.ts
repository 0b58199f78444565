// How the account screens read a reply body: the REST client hands it over as
// decoded, so it may be null, or not even an object.

/** What a screen shows when the service answered with a literal null. */
export const SERVICE_UNAVAILABLE = "Service unavailable. Please try again.";

export function replyCode(reply: unknown): unknown {
  return typeof reply === "object" && reply !== null ? (reply as { response_code?: unknown }).response_code : undefined;
}

/** The reply's own message when it carries a non-empty one. */
export function replyMessage(reply: unknown): string | null {
  const m = typeof reply === "object" && reply !== null ? (reply as { response_message?: unknown }).response_message : undefined;
  return typeof m === "string" && m !== "" ? m : null;
}

/** The reply's message, else the screen's own text. */
export const messageOr = (reply: unknown, fallback: string): string => replyMessage(reply) ?? fallback;
