// The plans screen in Debian's chromium: the plans with yearly chosen on every
// visit, both Subscribe buttons opening the provider's site, the inline
// avatars and the testimonial carousel going round.
import { describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { screenshot } from "./support/browser";
import { signedIn, useSubHarness } from "./subHarness";

const harness = useSubHarness();
const SITE = "https://www.example.com/";

async function openPlans(): Promise<Page> {
  const page = await harness().open("/subscribe", signedIn);
  await page.waitForSelector(".plans .slick-initialized");
  // Windows the page asks for are recorded instead of opened.
  await page.evaluate(() => {
    const w = window as unknown as { __opened: unknown[] };
    w.__opened = [];
    window.open = (...args: unknown[]) => {
      w.__opened.push(args);
      return null;
    };
  });
  return page;
}
const chosen = (page: Page) => page.locator(".plan-card[aria-pressed='true'] .plan-card__title").allTextContents();

describe("plans screen", () => {
  it("shows the three plans with yearly chosen, and a click moves the choice", async () => {
    const page = await openPlans();
    expect(await page.locator(".plan-card").allTextContents()).toEqual([
      "Monthly plan€ 9.99 / month",
      "Yearly plan€ 4.99 / month",
      "Weekly plan€ 5.99 / week",
    ]);
    expect(await chosen(page)).toEqual(["Yearly plan"]);
    await screenshot(page, "plans");
    await page.getByText("Monthly plan").click();
    expect(await chosen(page)).toEqual(["Monthly plan"]);
    // leaving and coming back starts on yearly again
    await page.locator(".back-btn").click();
    await page.waitForFunction(() => location.hash === "#/dashboard");
    await page.evaluate(() => (location.hash = "#/subscribe"));
    await page.waitForSelector(".plans .slick-initialized");
    expect(await chosen(page)).toEqual(["Yearly plan"]);
  });

  it("both Subscribe buttons open the provider's site in a new window, whatever the plan", async () => {
    const page = await openPlans();
    const buttons = page.getByRole("button", { name: "Subscribe", exact: true });
    expect(await buttons.count()).toBe(2);
    await buttons.nth(0).click();
    await page.getByText("Weekly plan").click();
    await buttons.nth(1).click();
    const opened = await page.evaluate(() => (window as unknown as { __opened: unknown[] }).__opened);
    expect(opened).toEqual([
      [SITE, "_blank", "noopener,noreferrer"],
      [SITE, "_blank", "noopener,noreferrer"],
    ]);
  });

  it("draws the avatars inline and goes round from the third testimonial to the first", async () => {
    const page = await openPlans();
    const avatars = await page.locator(".slick-slide:not(.slick-cloned) .testimonial__avatar").evaluateAll((imgs) =>
      imgs.map((i) => ({ src: (i as HTMLImageElement).src.slice(0, 18), alt: (i as HTMLImageElement).alt, drawn: (i as HTMLImageElement).naturalWidth })),
    );
    expect(avatars).toHaveLength(3);
    for (const a of avatars) expect(a).toMatchObject({ src: "data:image/svg+xml", drawn: 48 });
    // Record the slide in view as the carousel plays by itself.
    await page.evaluate(() => {
      const w = window as unknown as { __seen: string[] };
      w.__seen = [];
      const note = () => {
        const i = document.querySelector(".slick-current")?.getAttribute("data-index");
        if (i && w.__seen[w.__seen.length - 1] !== i) w.__seen.push(i);
      };
      note();
      new MutationObserver(note).observe(document.querySelector(".slick-track")!, { attributes: true, subtree: true });
    });
    await page.locator(".plans__carousel").scrollIntoViewIfNeeded();
    await screenshot(page, "plans-carousel");
    await page.waitForFunction(() => (window as unknown as { __seen: string[] }).__seen.join(",").includes("2,0"), null, {
      timeout: 15_000,
    });
    const seen = await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen);
    // only the three real slides are ever the current one: the step from the third to the first is seamless
    expect(seen.every((i) => ["0", "1", "2"].includes(i))).toBe(true);
    // once the step has settled, 20 px of each neighbour show beside the centred slide
    await page.waitForTimeout(800);
    const box = await page.locator(".slick-current").boundingBox();
    const list = await page.locator(".plans__carousel .slick-list").boundingBox();
    expect(Math.round(box!.x - list!.x)).toBe(20);
    expect(Math.round(list!.x + list!.width - (box!.x + box!.width))).toBe(20);
  });
});
