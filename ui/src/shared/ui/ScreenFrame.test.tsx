import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ScreenFrame, type ScreenFrameProps } from "./ScreenFrame";

afterEach(cleanup);

const frame = (path: string, props: ScreenFrameProps) =>
  render(
    <MemoryRouter initialEntries={[path]}>
      <ScreenFrame {...props} />
    </MemoryRouter>,
  ).container.querySelector(".screen-frame") as HTMLElement;

describe("ScreenFrame", () => {
  it.each([
    ["/profile", "full-panel", "profile-special"],
    ["/change-location", "full-panel", "profile-special"],
    ["/subscribe", "plans", "subscribe-special"],
    ["/welcome", "standard", ""],
    ["/dashboard", "standard", ""],
    // The routes match a trailing slash too: the same route, the same look.
    ["/profile/", "full-panel", "profile-special"],
    ["/subscribe//", "plans", "subscribe-special"],
    ["/Profile", "standard", ""], // no route: paths match case and all
    ["/nowhere", "standard", ""],
  ])("on %s has the %s look", (path, look, cls) => {
    const el = frame(path, { title: "T" });
    expect(el.dataset.look).toBe(look);
    if (cls) expect(el.classList.contains(cls)).toBe(true);
    expect(el.querySelector(".plans-header") !== null).toBe(look === "plans");
  });

  it("without icon, title, subtitle or back action keeps only an empty title block", () => {
    const el = frame("/subscribe", {});
    const block = el.querySelector(".screen-frame__title-block")!;
    expect(block).not.toBeNull();
    expect(block.querySelector("button")).toBeNull();
    expect(block.querySelector("h1, p, img")).toBeNull();
  });

  it("draws the icon, the title as a heading, the subtitle and a back button that runs its action", () => {
    const onBack = vi.fn();
    frame("/login", { icon: "/icons/msg.svg", title: "Please input code", subtitle: "Sub", onBack, children: <p>content</p> });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Please input code");
    expect(screen.getByAltText("Icon").getAttribute("src")).toBe("/icons/msg.svg");
    expect(screen.getByText("Sub")).toBeTruthy();
    expect(screen.getByText("content")).toBeTruthy();
    const back = screen.getByRole("button", { name: "Back" });
    expect(back.getAttribute("type")).toBe("button");
    fireEvent.click(back);
    expect(onBack).toHaveBeenCalledTimes(1);
  });
});
