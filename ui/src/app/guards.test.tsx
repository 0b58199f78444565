import { act, cleanup, render } from "@testing-library/react";
import { MemoryRouter, useLocation, useNavigationType } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AUTH_CHANGED_EVENT } from "../shared/storage";
import { ConnectionProvider } from "../features/connection/ConnectionProvider";
import { SubscriptionProvider } from "../features/subscription/SubscriptionProvider";
import { AppRoutes } from "./routes";

// The token source is the storage layer; here a promise the test resolves.
const token = vi.hoisted(() => ({ pending: [] as ((t: string | null) => void)[], value: null as string | null, manual: false }));
const readToken = vi.hoisted(() => () =>
  new Promise<string | null>((resolve) => {
    if (token.manual) token.pending.push(resolve);
    else resolve(token.value);
  }));
vi.mock("../shared/storage/secrets", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../shared/storage/secrets")>()),
  getBearerToken: readToken,
  readBearerToken: readToken,
}));

// The screens behind the guards read the subscription state; these rows test
// the guards alone, so it stays empty and nothing is fetched.
vi.mock("../features/subscription/SubscriptionProvider", () => ({
  SubscriptionProvider: ({ children }: { children: unknown }) => children,
  useSubscription: () => ({
    user: null,
    subscription: null,
    isLoading: false,
    error: null,
    refreshSubscription: async () => {},
    startPolling: () => {},
  }),
}));

// The connection context and the signed-in screens read the token and the
// account service of their own; these rows test the guards alone, so the
// screens behind them are stand-ins and the context holds nothing.
vi.mock("../features/connection/ConnectionProvider", () => ({
  ConnectionProvider: ({ children }: { children: unknown }) => children,
  useConnection: () => ({ status: "disconnected", setStatus: () => {}, isConnected: false }),
}));
vi.mock("../features/connection/DashboardScreen", () => ({ DashboardScreen: () => "dashboard" }));
vi.mock("../features/servers/ChangeLocationScreen", () => ({ ChangeLocationScreen: () => "change-location" }));
vi.mock("../features/account/ProfileScreen", () => ({ ProfileScreen: () => "profile" }));
vi.mock("../features/subscription/SubscribeScreen", () => ({ SubscribeScreen: () => "subscribe" }));

let seen: { path: string; type: string }[] = [];
function Probe() {
  const { pathname } = useLocation();
  const type = useNavigationType();
  seen.push({ path: pathname, type });
  return null;
}

async function open(path: string) {
  const view = render(
    <MemoryRouter initialEntries={[path]}>
      <ConnectionProvider>
        <SubscriptionProvider>
          <AppRoutes />
          <Probe />
        </SubscriptionProvider>
      </ConnectionProvider>
    </MemoryRouter>,
  );
  await act(async () => {});
  return view;
}
const here = () => seen[seen.length - 1];

beforeEach(() => {
  // The reset screens open only part-way through their flow: these rows test
  // that no guard stands before them, so the flow is there.
  localStorage.setItem("password_reset_email", "user@example.com");
  sessionStorage.setItem("password_reset_code", "12345678");
  seen = [];
  token.pending = [];
  token.value = null;
  token.manual = false;
});
afterEach(() => {
  cleanup();
  localStorage.clear();
  sessionStorage.clear();
});

describe("route guards", () => {
  it.each([
    // start, token, where it ends, how
    ["/", "tok", "/dashboard", "REPLACE"],
    ["/", null, "/welcome", "REPLACE"],
    ["/", "", "/welcome", "REPLACE"],
    ["/welcome", "tok", "/dashboard", "REPLACE"],
    ["/login", "tok", "/dashboard", "REPLACE"],
    ["/login-account", "tok", "/dashboard", "REPLACE"],
    ["/register", "tok", "/dashboard", "REPLACE"],
    ["/welcome", null, "/welcome", "POP"],
    ["/login", null, "/login", "POP"],
    ["/dashboard", null, "/welcome", "REPLACE"],
    ["/change-location", null, "/welcome", "REPLACE"],
    ["/profile", null, "/welcome", "REPLACE"],
    ["/subscribe", null, "/welcome", "REPLACE"],
    ["/profile", "tok", "/profile", "POP"],
    ["/subscribe", "tok", "/subscribe", "POP"],
    ["/forgot-password", "tok", "/forgot-password", "POP"],
    ["/password-otp", null, "/password-otp", "POP"],
    ["/new-password", "tok", "/new-password", "POP"],
    ["/Profile", null, "/Profile", "POP"], // paths match exactly: no route, no guard
    ["/nowhere", "tok", "/nowhere", "POP"],
  ])("%s with token %j ends at %s (%s)", async (start, t, end, type) => {
    token.value = t;
    await open(start);
    expect(here()).toEqual({ path: end, type });
  });

  it("renders nothing while the token is being read", async () => {
    token.manual = true;
    const { container } = await open("/profile");
    expect(container.innerHTML).toBe("");
    expect(here().path).toBe("/profile");
    await act(async () => token.pending.shift()!(null));
    expect(here()).toEqual({ path: "/welcome", type: "REPLACE" });
    // The welcome screen's own guard reads again before it shows anything.
    expect(container.innerHTML).toBe("");
    await act(async () => token.pending.shift()!(null));
    expect(container.textContent).toContain("Secure VPN");
  });

  it("an unknown path leaves the frame empty", async () => {
    token.value = "tok";
    const { container } = await open("/nowhere");
    expect(container.innerHTML).toBe("");
  });

  it("follows a sign-out announced while a guarded screen is shown", async () => {
    token.value = "tok";
    await open("/change-location");
    expect(here().path).toBe("/change-location");
    token.value = null;
    await act(async () => {
      window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
    });
    expect(here()).toEqual({ path: "/welcome", type: "REPLACE" });
  });

  it("follows a sign-in announced on the welcome screen", async () => {
    await open("/welcome");
    token.value = "tok";
    await act(async () => {
      window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
    });
    expect(here()).toEqual({ path: "/dashboard", type: "REPLACE" });
  });

  it("drops a read that answers after a newer one", async () => {
    token.manual = true;
    await open("/dashboard");
    await act(async () => token.pending.shift()!("tok"));
    await act(async () => {
      window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
      window.dispatchEvent(new Event(AUTH_CHANGED_EVENT));
    });
    const [older, newer] = token.pending;
    await act(async () => newer(null));
    await act(async () => older("tok"));
    expect(here()).toEqual({ path: "/welcome", type: "REPLACE" });
  });

  it("drops a read that answers after the guard has gone", async () => {
    token.manual = true;
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { unmount } = await open("/profile");
    unmount();
    const count = seen.length;
    await act(async () => token.pending.shift()!(null));
    expect(seen.length).toBe(count);
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});
