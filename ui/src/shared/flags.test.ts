import { describe, expect, it } from "vitest";
import { GENERIC_FLAG, flagSrc, showGenericFlagOnError } from "./flags";

describe("flagSrc", () => {
  it.each([
    ["us", {}, "/flags/us.svg"],
    [" DE ", {}, "/flags/de.svg"],
    ["Ch", {}, "/flags/ch.svg"],
    ["uk", { ukAsGb: true }, "/flags/gb.svg"],
    [" UK", { ukAsGb: true }, "/flags/gb.svg"],
    ["uk", {}, GENERIC_FLAG],
    ["gb", {}, "/flags/gb.svg"],
    ["xx", {}, GENERIC_FLAG],
    ["usa", {}, GENERIC_FLAG],
    ["", {}, GENERIC_FLAG],
    ["../../icons/logo", {}, GENERIC_FLAG],
    ["us.svg?x", {}, GENERIC_FLAG],
    ["u1", {}, GENERIC_FLAG],
    ["Germany", {}, GENERIC_FLAG],
    [null, {}, GENERIC_FLAG],
    [undefined, {}, GENERIC_FLAG],
    [42, {}, GENERIC_FLAG],
  ] as const)("%j %j gives %s", (code, options, expected) => {
    expect(flagSrc(code, options)).toBe(expected);
  });

  it("has a flag for each of the 23 shipped codes", () => {
    const codes = "at be bg ch cz de dk es fi fr gb gr hu ie it nl no pl pt ro se sk us".split(" ");
    expect(codes.map((c) => flagSrc(c))).toEqual(codes.map((c) => `/flags/${c}.svg`));
  });
});

describe("showGenericFlagOnError", () => {
  it("swaps a broken flag for the generic one and leaves the generic one alone", () => {
    const img = document.createElement("img");
    img.src = "/flags/de.svg";
    showGenericFlagOnError({ currentTarget: img });
    expect(new URL(img.src).pathname).toBe(GENERIC_FLAG);
    const before = img.src;
    showGenericFlagOnError({ currentTarget: img });
    expect(img.src).toBe(before);
  });
});
