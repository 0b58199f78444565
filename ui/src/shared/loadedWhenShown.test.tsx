import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { LOAD_FAILED_TEXT, loadedWhenShown, TRY_AGAIN_TEXT } from "./loadedWhenShown";

afterEach(cleanup);

function Greeting({ name }: { name: string }) {
  return <p>hello {name}</p>;
}

describe("loadedWhenShown", () => {
  it("fetches nothing until first shown, draws nothing until loaded, then the component with its properties", async () => {
    let arrive: (c: typeof Greeting) => void = () => {};
    const load = vi.fn(() => new Promise<typeof Greeting>((resolve) => (arrive = resolve)));
    const Later = loadedWhenShown(load);
    expect(load).not.toHaveBeenCalled();
    const { container } = render(<Later name="world" />);
    expect(load).toHaveBeenCalledTimes(1);
    expect(container.textContent).toBe("");
    await act(async () => arrive(Greeting));
    expect(container.textContent).toBe("hello world");
  });

  it("loads once: a second showing draws at once", async () => {
    const load = vi.fn(async () => Greeting);
    const Later = loadedWhenShown(load);
    const first = render(<Later name="a" />);
    await act(async () => {});
    first.unmount();
    const { container } = render(<Later name="b" />);
    expect(container.textContent).toBe("hello b");
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe("a part whose code fails to load", () => {
  it("says so in its frame, leaves the rest of the page running, and loads again when asked", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const load = vi.fn<() => Promise<typeof Greeting>>().mockRejectedValueOnce(new TypeError("Failed to fetch dynamically imported module"));
    load.mockResolvedValue(Greeting);
    const Later = loadedWhenShown(load);
    let ticks = 0;
    function Beside() {
      const [n, setN] = useState(0);
      ticks = n;
      return <button onClick={() => setN((x) => x + 1)}>beside {n}</button>;
    }
    render(
      <>
        <Beside />
        <Later name="map" />
      </>,
    );
    await act(async () => {});
    expect(screen.getByRole("alert").textContent).toContain(LOAD_FAILED_TEXT);
    // The rest of the page still answers.
    await act(async () => fireEvent.click(screen.getByText("beside 0")));
    expect(ticks).toBe(1);
    await act(async () => fireEvent.click(screen.getByText(TRY_AGAIN_TEXT)));
    await act(async () => {});
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByText("hello map")).toBeTruthy();
    expect(screen.getByText("beside 1")).toBeTruthy();
    expect(load).toHaveBeenCalledTimes(2);
  });
});
