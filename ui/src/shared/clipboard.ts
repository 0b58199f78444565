/** Puts a text on the clipboard; when the clipboard refuses, through a hidden field and the copy command. */
export async function copyText(text: string): Promise<boolean> {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    console.error("Failed to copy:", e);
  }
  const field = document.createElement("textarea");
  field.value = text;
  field.setAttribute("readonly", "");
  // Off the layout and out of the pointer's way while it is selected.
  Object.assign(field.style, { position: "fixed", top: "0", left: "0", opacity: "0", pointerEvents: "none" });
  document.body.appendChild(field);
  try {
    field.select();
    if (!document.execCommand("copy")) throw new Error("the copy command was refused");
    return true;
  } catch (e) {
    console.error("Fallback copy failed:", e);
    return false;
  } finally {
    field.remove();
  }
}
