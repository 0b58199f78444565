// The subscription state narrates its steps for debugging: every line goes to
// the page event "quelmar-debug-log", most also to the console. Values are
// written without their sign-in secrets.
import { withoutSecrets } from "./rules";

export const DEBUG_EVENT = "quelmar-debug-log";

function part(v: unknown): string {
  if (typeof v === "string") return v;
  try {
    const json = JSON.stringify(withoutSecrets(v));
    return json === undefined ? String(v) : json;
  } catch {
    return String(v);
  }
}

/** Several values as one line: texts as they are, others as JSON, joined by single blanks. */
export function diagnosticLine(parts: readonly unknown[]): string {
  return parts.map(part).join(" ");
}

function send(line: string): void {
  try {
    window.dispatchEvent(new CustomEvent(DEBUG_EVENT, { detail: line }));
  } catch {
    // best effort: nothing acts on these lines
  }
}

/** A line for the console and the event. */
export function debug(...parts: unknown[]): void {
  const line = diagnosticLine(parts);
  console.log(line);
  send(line);
}

/** A line for the event only. */
export function debugEventOnly(...parts: unknown[]): void {
  send(diagnosticLine(parts));
}

/** A failure's own message, for the lines that end in it. */
export function messageOf(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (typeof e === "object" && e !== null && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}
