import { useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { focusAfterPaste, pastedCode, typeIntoBox } from "./codeEntry";
import "./CodeInput.css";

export interface CodeInputProps {
  length?: number;
  /** When given, the control is controlled and keeps no copy of its own. */
  value?: string;
  onChange?: (code: string) => void;
  onComplete?: (code: string) => void;
}

/** A row of one-digit boxes for a numeric code. */
export function CodeInput({ length = 6, value, onChange, onComplete }: CodeInputProps) {
  const [own, setOwn] = useState("");
  const boxes = useRef<(HTMLInputElement | null)[]>([]);
  const controlled = value !== undefined;
  const code = controlled ? value : own;

  const commit = (next: string) => {
    if (!controlled) setOwn(next);
    onChange?.(next);
  };

  const onText = (index: number, text: string) => {
    const next = typeIntoBox(code, index, text, length);
    if (next === null) return;
    commit(next);
    if (text !== "" && index < length - 1) boxes.current[index + 1]?.focus();
    if (next.length === length) onComplete?.(next);
  };

  const onKeyDown = (index: number, e: KeyboardEvent<HTMLInputElement>) => {
    if (e.key === "Backspace" && e.currentTarget.value === "" && index > 0) boxes.current[index - 1]?.focus();
  };

  const onPaste = (e: ClipboardEvent<HTMLInputElement>) => {
    e.preventDefault();
    const next = pastedCode(e.clipboardData.getData("text"), length);
    commit(next);
    boxes.current[focusAfterPaste(next, length)]?.focus();
    if (next.length === length) onComplete?.(next);
  };

  return (
    <div className="code-input">
      {Array.from({ length }, (_, i) => (
        <input
          key={i}
          ref={(el) => {
            boxes.current[i] = el;
          }}
          className="code-input__box"
          type="text"
          inputMode="numeric"
          maxLength={1}
          aria-label={`Digit ${i + 1}`}
          value={code[i] ?? ""}
          onChange={(e) => onText(i, e.target.value)}
          onKeyDown={(e) => onKeyDown(i, e)}
          onPaste={onPaste}
        />
      ))}
    </div>
  );
}
