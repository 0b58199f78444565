import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useState } from "react";
import { CodeInput } from "./CodeInput";
import { focusAfterPaste, pastedCode, typeIntoBox } from "./codeEntry";

afterEach(cleanup);

describe("typeIntoBox", () => {
  it.each([
    // code, box, new text, length, result
    ["", 3, "5", 6, "5"], // past the end: lands right after the last digit
    ["12", 5, "3", 6, "123"],
    ["123", 1, "", 6, "13"], // clearing a middle box closes the gap
    ["123", 2, "", 6, "12"],
    ["123", 0, "9", 6, "923"],
    ["123456", 5, "7", 6, "123457"],
    ["1234567", 7, "8", 8, "12345678"],
    ["", 0, "0", 6, "0"],
    ["12", 1, "a", 6, null], // a letter changes nothing
    ["12", 2, "34", 6, null], // more than one character
    ["12", 2, " ", 6, null],
    ["12", 2, "٣", 6, null], // only ASCII digits count
  ] as const)("%j, box %i, %j (length %i) gives %j", (code, index, text, length, expected) => {
    expect(typeIntoBox(code, index, text, length)).toBe(expected);
  });
});

describe("paste", () => {
  it.each([
    ["12a3-45b67c89 0 1", 8, "12345678", 7],
    ["123", 8, "123", 3],
    ["no digits", 6, "", 0],
    ["987654", 6, "987654", 5],
  ] as const)("%j into %i boxes keeps %j and focuses box %i", (clip, length, code, focus) => {
    expect(pastedCode(clip, length)).toBe(code);
    expect(focusAfterPaste(code, length)).toBe(focus);
  });
});

const boxes = () => screen.getAllByRole("textbox") as HTMLInputElement[];
const shown = () => boxes().map((b) => b.value).join("|");

describe("CodeInput", () => {
  it("draws six boxes unless told otherwise, numeric, one character each", () => {
    render(<CodeInput />);
    expect(boxes()).toHaveLength(6);
    for (const b of boxes()) {
      expect(b.inputMode).toBe("numeric");
      expect(b.maxLength).toBe(1);
    }
  });

  it("puts a digit typed into the fourth empty box first and moves the focus to the fifth", () => {
    const onChange = vi.fn();
    render(<CodeInput onChange={onChange} />);
    boxes()[3].focus();
    fireEvent.change(boxes()[3], { target: { value: "5" } });
    expect(shown()).toBe("5|||||");
    expect(onChange).toHaveBeenLastCalledWith("5");
    expect(document.activeElement).toBe(boxes()[4]);
  });

  it("ignores a letter", () => {
    const onChange = vi.fn();
    render(<CodeInput onChange={onChange} />);
    fireEvent.change(boxes()[0], { target: { value: "x" } });
    expect(shown()).toBe("|||||");
    expect(onChange).not.toHaveBeenCalled();
  });

  it("closes the gap when a middle box is cleared, and completes once full", () => {
    const onChange = vi.fn();
    const onComplete = vi.fn();
    render(<CodeInput length={4} onChange={onChange} onComplete={onComplete} />);
    "1234".split("").forEach((d, i) => fireEvent.change(boxes()[i], { target: { value: d } }));
    expect(onComplete).toHaveBeenCalledTimes(1);
    expect(onComplete).toHaveBeenCalledWith("1234");
    fireEvent.change(boxes()[1], { target: { value: "" } });
    expect(shown()).toBe("1|3|4|");
    expect(onChange).toHaveBeenLastCalledWith("134");
    expect(onComplete).toHaveBeenCalledTimes(1);
  });

  it("keeps the focus on the last box after its digit", () => {
    render(<CodeInput length={3} />);
    fireEvent.change(boxes()[0], { target: { value: "1" } });
    fireEvent.change(boxes()[1], { target: { value: "2" } });
    boxes()[2].focus();
    fireEvent.change(boxes()[2], { target: { value: "3" } });
    expect(document.activeElement).toBe(boxes()[2]);
  });

  it.each([
    ["eleven digits among other characters", "a1b2c3d4e5f6g7h8i9j0k1", 8, "1|2|3|4|5|6|7|8", "12345678", 7, true],
    ["three digits", "9 8 7", 8, "9|8|7|||||", "987", 3, false],
  ])("a paste of %s replaces the code", (_name, clip, length, view, code, focus, complete) => {
    const onChange = vi.fn();
    const onComplete = vi.fn();
    render(<CodeInput length={length} onChange={onChange} onComplete={onComplete} />);
    fireEvent.change(boxes()[0], { target: { value: "5" } });
    fireEvent.paste(boxes()[2], { clipboardData: { getData: () => clip } });
    expect(shown()).toBe(view);
    expect(onChange).toHaveBeenLastCalledWith(code);
    expect(document.activeElement).toBe(boxes()[focus]);
    expect(onComplete).toHaveBeenCalledTimes(complete ? 1 : 0);
    if (complete) expect(onComplete).toHaveBeenCalledWith(code);
  });

  it("moves back on Backspace in an empty box but not from the first", () => {
    render(<CodeInput />);
    fireEvent.change(boxes()[0], { target: { value: "1" } });
    expect(document.activeElement).toBe(boxes()[1]);
    fireEvent.keyDown(boxes()[1], { key: "Backspace" });
    expect(document.activeElement).toBe(boxes()[0]);
    // A filled box takes its ordinary course: no move.
    fireEvent.keyDown(boxes()[0], { key: "Backspace" });
    expect(document.activeElement).toBe(boxes()[0]);
    fireEvent.change(boxes()[0], { target: { value: "" } });
    fireEvent.keyDown(boxes()[0], { key: "Backspace" });
    expect(document.activeElement).toBe(boxes()[0]);
  });

  it("when controlled shows only the given value", () => {
    const onChange = vi.fn();
    function Host() {
      const [code, setCode] = useState("12");
      return (
        <CodeInput
          value={code}
          onChange={(c) => {
            onChange(c);
            if (c.length <= 3) setCode(c);
          }}
        />
      );
    }
    render(<Host />);
    expect(shown()).toBe("1|2||||");
    fireEvent.change(boxes()[2], { target: { value: "3" } });
    expect(shown()).toBe("1|2|3|||");
    // The owner refuses a fourth digit: the control keeps no copy of its own.
    fireEvent.change(boxes()[3], { target: { value: "4" } });
    expect(onChange).toHaveBeenLastCalledWith("1234");
    expect(shown()).toBe("1|2|3|||");
  });
});
