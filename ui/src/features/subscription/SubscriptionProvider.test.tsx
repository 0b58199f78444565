import { cleanup, render } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { SubscriptionProvider, useSubscription, type SubscriptionState } from "./SubscriptionProvider";

afterEach(cleanup);

describe("useSubscription", () => {
  it("fails outside its provider with its own text", () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    function Reader() {
      useSubscription();
      return null;
    }
    expect(() => render(<Reader />)).toThrow("useSubscription must be used within SubscriptionProvider");
    errors.mockRestore();
  });

  it("starts with no user, no subscription, not loading and no error", () => {
    let ctx!: SubscriptionState;
    function Reader() {
      ctx = useSubscription();
      return null;
    }
    render(
      <SubscriptionProvider>
        <Reader />
      </SubscriptionProvider>,
    );
    expect({ user: ctx.user, subscription: ctx.subscription, isLoading: ctx.isLoading, error: ctx.error }).toEqual({
      user: null,
      subscription: null,
      isLoading: false,
      error: null,
    });
  });
});
