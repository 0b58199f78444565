import { act, cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { loadedWhenShown } from "./loadedWhenShown";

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
