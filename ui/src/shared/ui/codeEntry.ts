// The code of a CodeInput is a string of digits without gaps: these are its
// edits, apart from the focus they cause.

/** New text in box `index` (its whole content, empty when cleared); null when it is ignored. */
export function typeIntoBox(code: string, index: number, text: string, length: number): string | null {
  if (text !== "" && !/^[0-9]$/.test(text)) return null;
  const chars = Array.from({ length: Math.max(code.length, index + 1) }, (_, k) => (k === index ? text : code[k] ?? ""));
  // Empty positions drop out: a gap closes, a digit past the end joins the code.
  return chars.join("").slice(0, length);
}

/** A paste replaces the whole code with the clipboard's digits. */
export function pastedCode(clipboard: string, length: number): string {
  return clipboard.replace(/[^0-9]/g, "").slice(0, length);
}

/** The box that gets the focus after a paste of `code`. */
export function focusAfterPaste(code: string, length: number): number {
  return Math.min(code.length, length - 1);
}
