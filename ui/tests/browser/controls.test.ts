// The shared controls and page-wide rules in Debian's chromium, on the
// controls fixture page built beside the real one.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot, useHarness } from "./support/browser";

const harness = useHarness();
let page: Page;

async function controls() {
  page = await harness().open("", {}, "/tests/browser/fixtures/controls.html");
  await page.waitForSelector(".code-input");
  return page;
}
const css = (sel: string, prop: string, pseudo?: string) =>
  page.evaluate(([s, p, ps]) => getComputedStyle(document.querySelector(s!)!, ps ?? null).getPropertyValue(p!), [sel, prop, pseudo]);
const boxes = () => page.locator(".code-input__box");
const shown = () => boxes().evaluateAll((b) => (b as HTMLInputElement[]).map((i) => i.value).join("|"));
const focused = () => page.evaluate(() => [...document.querySelectorAll(".code-input__box")].indexOf(document.activeElement!));
const log = () => page.evaluate(() => (window as any).controlsLog as [string, string][]);

describe("PillButton", () => {
  it.each([
    ["#primary", "rgb(39, 97, 252)", "rgb(255, 255, 255)"],
    ["#outline", "rgb(255, 255, 255)", "rgb(39, 97, 252)"],
    ["#danger", "rgb(255, 59, 48)", "rgb(255, 255, 255)"],
    ["#unknown", "rgb(39, 97, 252)", "rgb(255, 255, 255)"], // an unknown variant draws as primary
    ["#disabled", "rgb(39, 97, 252)", "rgb(255, 255, 255)"], // disabled keeps its colours
  ])("%s has background %s and text %s, 42 px high", async (sel, bg, fg) => {
    await controls();
    expect([await css(sel, "background-color"), await css(sel, "color"), await css(sel, "height")]).toEqual([bg, fg, "42px"]);
  });

  it("changes colour under the pointer and shows not-allowed while disabled", async () => {
    await controls();
    await page.hover("#primary");
    await page.waitForTimeout(250); // past the 150 ms transition
    expect(await css("#primary", "background-color")).toBe("rgb(30, 86, 204)");
    await page.hover("#outline");
    await page.waitForTimeout(250);
    expect(await css("#outline", "background-color")).toBe("rgb(238, 243, 255)");
    expect(await css("#disabled", "cursor")).toBe("not-allowed");
    expect(await css("#wide", "width")).toBe(await css(".code-input", "width"));
  });
});

describe("TextField", () => {
  it("the eye shows and hides the password and strikes itself through while shown", async () => {
    await controls();
    const input = page.locator("input[placeholder='Password']");
    await input.fill("hunter2");
    expect(await input.getAttribute("type")).toBe("password");
    expect(await page.locator("img[alt='Show password']").count()).toBe(1);
    expect(await css(".text-field__eye", "content", "::after")).toBe("none");
    await page.click(".text-field__eye");
    expect(await input.getAttribute("type")).toBe("text");
    expect(await input.inputValue()).toBe("hunter2");
    expect(await page.locator("img[alt='Hide password']").count()).toBe(1);
    expect(await css(".text-field__eye", "transform", "::after")).not.toBe("none");
    expect(await css(".text-field__input--password", "padding-right")).toBe("38.4px"); // 3rem
  });
});

describe("CodeInput", () => {
  it("typing: a letter is ignored, a digit past the end joins the code, the focus moves on", async () => {
    await controls();
    await boxes().nth(3).focus();
    await page.keyboard.type("x");
    expect(await shown()).toBe("|||||||");
    await page.keyboard.type("5");
    expect(await shown()).toBe("5|||||||");
    expect(await focused()).toBe(4);
    await page.keyboard.type("6");
    expect(await shown()).toBe("5|6||||||");
    expect(await log()).toEqual([["change", "5"], ["change", "56"]]);
  });

  it("clearing a middle box closes the gap", async () => {
    await controls();
    await boxes().nth(0).focus();
    await page.keyboard.type("123");
    await boxes().nth(1).fill("");
    expect(await shown()).toBe("1|3||||||");
    expect(await log()).toContainEqual(["change", "13"]);
  });

  it("Backspace in an empty box goes back one box, but not from the first", async () => {
    await controls();
    await boxes().nth(0).focus();
    await page.keyboard.type("12");
    expect(await focused()).toBe(2);
    await page.keyboard.press("Backspace");
    expect(await focused()).toBe(1);
    await boxes().nth(0).fill("");
    await boxes().nth(0).fill("");
    await boxes().nth(0).focus();
    expect(await page.locator(".code-input__box").nth(0).inputValue()).toBe("");
    await page.keyboard.press("Backspace");
    expect(await focused()).toBe(0);
  });

  it.each([
    ["a1b2c3d4e5f6g7h8i9j0k1", "1|2|3|4|5|6|7|8", 7, [["change", "12345678"], ["complete", "12345678"]]],
    ["9-8-7", "9|8|7|||||", 3, [["change", "987"]]],
  ])("pasting %j shows %j and focuses box %i", async (text, view, focus, events) => {
    await controls();
    await boxes().nth(5).focus();
    await page.evaluate((t) => {
      const data = new DataTransfer();
      data.setData("text/plain", t);
      document.activeElement!.dispatchEvent(new ClipboardEvent("paste", { clipboardData: data, bubbles: true, cancelable: true }));
    }, text);
    expect(await shown()).toBe(view);
    expect(await focused()).toBe(focus);
    expect(await log()).toEqual(events);
  });

  it("a focused box turns transparent with a primary border", async () => {
    await controls();
    await boxes().nth(2).focus();
    expect([await css(".code-input__box:focus", "background-color"), await css(".code-input__box:focus", "border-top-color")]).toEqual([
      "rgba(0, 0, 0, 0)",
      "rgb(39, 97, 252)",
    ]);
    expect(await css(".code-input__box", "background-color")).toBe("rgb(234, 234, 240)");
  });
});

describe("page-wide rules", () => {
  it("draws every icon at 60% and leaves flags alone; a flag comes only from a shipped code", async () => {
    await controls();
    expect(await css("#logo", "transform")).toBe("matrix(0.6, 0, 0, 0.6, 0, 0)");
    expect(await css("img[alt='Show password']", "transform")).toBe("matrix(0.6, 0, 0, 0.6, 0, 0)");
    expect(await css("#flag-gb", "transform")).toBe("none");
    expect(await page.getAttribute("#flag-gb", "src")).toBe("/flags/gb.svg");
    expect(await page.getAttribute("#flag-none", "src")).toBe("/icons/flag.svg");
    const loaded = await page.evaluate(() => (document.querySelector("#flag-gb") as HTMLImageElement).naturalWidth > 0);
    expect(loaded).toBe(true);
  });

  it("the spinner turns once every 0.6 s, white or primary", async () => {
    await controls();
    expect([await css(".spinner", "animation-duration"), await css(".spinner", "width"), await css(".spinner", "border-top-color")]).toEqual([
      "0.6s",
      "16px",
      "rgb(255, 255, 255)",
    ]);
    expect([await css(".spinner", "animation-timing-function"), await css(".spinner", "animation-iteration-count")]).toEqual(["linear", "infinite"]);
    expect(await css(".spinner-outline", "border-top-color")).toBe("rgb(39, 97, 252)");
    await screenshot(page, "controls");
  });
});
