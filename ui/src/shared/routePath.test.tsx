import { cleanup, render } from "@testing-library/react";
import { MemoryRouter } from "react-router";
import { afterEach, describe, expect, it } from "vitest";
import { AppFrame } from "../app/AppFrame";
import { routePath } from "./routePath";

afterEach(cleanup);

describe("routePath", () => {
  it.each([
    ["/", "/"],
    ["", "/"],
    ["//", "/"],
    ["/profile", "/profile"],
    ["/profile/", "/profile"],
    ["/dashboard///", "/dashboard"],
    ["/Dashboard/", "/Dashboard"],
  ])("%j names %j", (path, want) => {
    expect(routePath(path)).toBe(want);
  });

  it.each([
    ["/dashboard", "/icons/dashboard-bg.png"],
    ["/dashboard/", "/icons/dashboard-bg.png"],
    ["/profile/", "/icons/bg-blue.png"],
  ])("the frame on %s has the background %s", (path, image) => {
    const { container } = render(
      <MemoryRouter initialEntries={[path]}>
        <AppFrame>x</AppFrame>
      </MemoryRouter>,
    );
    expect((container.querySelector(".app-frame") as HTMLElement).style.backgroundImage).toBe(`url("${image}")`);
  });
});
