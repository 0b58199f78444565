import { describe, expect, it } from "vitest";
import { errorText } from "./errorText";

describe("errorText", () => {
  it.each([
    ["refused", "refused"],
    ["", "Unknown error"],
    [new Error("boom"), "boom"],
    [new Error(""), "Unknown error"],
    [{ message: "obj" }, "obj"],
    [{ message: 17 }, "Unknown error"],
    [42, "Unknown error"],
    [null, "Unknown error"],
    [undefined, "Unknown error"],
  ])("of %j is %s", (e, t) => expect(errorText(e)).toBe(t));
});
