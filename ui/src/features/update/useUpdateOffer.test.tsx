import { act, cleanup, render } from "@testing-library/react";
import { StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

vi.mock("../../shared/bridge", () => ({
  inShell: true,
  updater: { check: async () => ({ rid: 1, version: "0.3.0" }), downloadAndInstall: async () => null },
  processControl: { restart: async () => null },
}));

import { useUpdateOffer } from "./useUpdateOffer";

afterEach(cleanup);

function Probe() {
  const [state] = useUpdateOffer("entry-1", async () => {});
  return <span data-testid="offer">{state.shown ? `shown ${state.offer.mode}` : "hidden"}</span>;
}

describe("useUpdateOffer", () => {
  it("shows the sheet also when the development mode mounts, unmounts and mounts the screen again", async () => {
    const { getByTestId } = render(
      <StrictMode>
        <Probe />
      </StrictMode>,
    );
    await act(async () => {});
    expect(getByTestId("offer").textContent).toBe("shown in-app");
  });
});
