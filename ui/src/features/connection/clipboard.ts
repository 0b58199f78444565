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
  field.style.position = "fixed";
  field.style.opacity = "0";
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
