/**
 * A failure's text for the user: the program's commands fail with their text,
 * other failures carry a message; anything without one is "Unknown error".
 */
export function errorText(e: unknown): string {
  if (typeof e === "string" && e !== "") return e;
  if (typeof e === "object" && e !== null) {
    const m = (e as { message?: unknown }).message;
    if (typeof m === "string" && m !== "") return m;
  }
  return "Unknown error";
}
