// The faults these screens mend, in jsdom with the account calls and the
// login store replaced: the one-click flags written before the login is
// stored, and the reset screens' timers dropped when their screen is left.
import { act, waitFor, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation, useNavigate } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RedirectIfAuthenticated } from "../../app/guards";
import { SubscriptionProvider } from "../subscription/SubscriptionProvider";

const api = vi.hoisted(() => ({
  registerWithAccountNumber: vi.fn(async (): Promise<unknown> => null),
  // The subscription the continuation waits for: none, and no request off the
  // machine. It answers once the guard has left the register screen, so that
  // the guard's replacement is drawn before the continuation's entry.
  fetchHomeData: vi.fn(
    (): Promise<null> =>
      new Promise((resolve) => {
        const t = setInterval(() => {
          if (path === "/register") return;
          clearInterval(t);
          resolve(null);
        }, 5);
      }),
  ),
  verifyResetCode: vi.fn(async (..._a: unknown[]): Promise<unknown> => null),
  updatePassword: vi.fn(async (..._a: unknown[]): Promise<unknown> => null),
}));
vi.mock("../../shared/api", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../shared/api")>()),
  ...api,
}));
const saveAuth = vi.hoisted(() => vi.fn(async (..._a: unknown[]) => {}));
// The stored token; while `held` is set, a read of it waits for that (a slow keyring).
const token = vi.hoisted(() => ({ value: null as string | null, held: null as Promise<void> | null }));
vi.mock("../../shared/storage", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../shared/storage")>()),
  saveAuth,
}));
const readToken = vi.hoisted(() => async () => {
  await token.held;
  return token.value;
});
vi.mock("../../shared/storage/secrets", async (importOriginal) => ({
  ...(await importOriginal<typeof import("../../shared/storage/secrets")>()),
  getBearerToken: readToken,
  readBearerToken: readToken,
}));

/** What the real store does: the token is there, and the page is told. */
function storeLogin() {
  token.value = "tok";
  window.dispatchEvent(new Event("quelmar:auth-changed"));
}

import { NewPasswordScreen } from "./NewPasswordScreen";
import { RegisterScreen } from "./RegisterScreen";
import { loginUnreadableText } from "./useSignIn";
import { ResetCodeScreen } from "./ResetCodeScreen";

let path = "";
let visited: string[] = [];
function Where() {
  const { pathname, search } = useLocation();
  path = pathname + search;
  if (visited[visited.length - 1] !== path) visited.push(path);
  return null;
}
/** A way off the screen, as the back button or a link would take. */
function Leave() {
  const navigate = useNavigate();
  return (
    <button type="button" onClick={() => navigate("/elsewhere")}>
      leave
    </button>
  );
}

function open(start: string) {
  render(
    // The same nesting as the page: the subscription state follows the route.
    <MemoryRouter initialEntries={[start]}>
      <SubscriptionProvider>
        <Routes>
          <Route path="/register" element={<RedirectIfAuthenticated><RegisterScreen /></RedirectIfAuthenticated>} />
          <Route path="/register-unguarded" element={<RegisterScreen />} />
          <Route path="/password-otp" element={<><ResetCodeScreen /><Leave /></>} />
          <Route path="/new-password" element={<><NewPasswordScreen /><Leave /></>} />
          <Route path="*" element={null} />
        </Routes>
        <Where />
      </SubscriptionProvider>
    </MemoryRouter>,
  );
}

const oneClickReply = {
  response_code: 200,
  token: "tok",
  device_name: "dev",
  vpn_auth: { username: "u", password: "p" },
  account_number: "9999000011112222",
};

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  path = "";
  visited = [];
  token.value = null;
  token.held = null;
  vi.spyOn(console, "error").mockImplementation(() => {});
  saveAuth.mockReset();
  for (const f of Object.values(api)) f.mockReset();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("one-click registration", () => {
  it("marks the new account before its login is stored", async () => {
    // An earlier user on this machine had connected.
    localStorage.setItem("vpn_has_connected_once", "1");
    localStorage.setItem("vpn_manual_disabled", "0");
    let seenAtSave: (string | null)[] = [];
    saveAuth.mockImplementation(async () => {
      seenAtSave = [localStorage.getItem("vpn_has_connected_once"), localStorage.getItem("vpn_manual_disabled")];
      storeLogin();
    });
    api.registerWithAccountNumber.mockResolvedValue(oneClickReply);
    open("/register");
    const button = await screen.findByText("One-Click Register");
    await act(async () => fireEvent.click(button));
    expect(saveAuth).toHaveBeenCalledWith("tok", "dev", { username: "u", password: "p" }, "9999000011112222");
    expect(seenAtSave).toEqual(["0", "1"]);
    // The guard's replacement first, then the continuation's entry with the query.
    await act(async () => {});
    // The continuation's entry follows once the subscription has loaded.
    await waitFor(() => expect(visited).toEqual(["/register", "/dashboard", "/dashboard?newUser=true&oneClick=true"]));
  });

  it("stays busy until the screen has moved on: a second press during a slow keyring read makes no second account", async () => {
    let answer!: () => void;
    saveAuth.mockImplementation(async () => {
      token.held = new Promise<void>((resolve) => (answer = resolve));
      storeLogin();
    });
    api.registerWithAccountNumber.mockResolvedValue(oneClickReply);
    open("/register");
    await screen.findByText("One-Click Register");
    const pill = document.querySelector<HTMLButtonElement>("button.one-click")!;
    await act(async () => fireEvent.click(pill));
    await act(async () => {});
    expect(saveAuth).toHaveBeenCalledTimes(1);
    expect(pill.disabled).toBe(true);
    await act(async () => fireEvent.click(pill));
    expect(api.registerWithAccountNumber).toHaveBeenCalledTimes(1);
    await act(async () => answer());
    await waitFor(() => expect(visited).toEqual(["/register", "/dashboard", "/dashboard?newUser=true&oneClick=true"]));
    expect(api.registerWithAccountNumber).toHaveBeenCalledTimes(1);
  });

  it("a login stored that does not read back ends the sign-in and says why", async () => {
    // The keyring takes the login but refuses to give it back: the guard sees no login.
    saveAuth.mockImplementation(async () => {
      window.dispatchEvent(new Event("quelmar:auth-changed"));
    });
    api.registerWithAccountNumber.mockResolvedValue(oneClickReply);
    open("/register");
    await screen.findByText("One-Click Register");
    const pill = document.querySelector<HTMLButtonElement>("button.one-click")!;
    await act(async () => fireEvent.click(pill));
    await screen.findByText(loginUnreadableText);
    expect(pill.disabled).toBe(false);
    expect(visited).toEqual(["/register"]);
  });

  it("goes on to the connection screen also where no guard leaves the screen by itself", async () => {
    saveAuth.mockImplementation(async () => void (token.value = "tok"));
    api.registerWithAccountNumber.mockResolvedValue(oneClickReply);
    open("/register-unguarded");
    const button = await screen.findByText("One-Click Register");
    await act(async () => fireEvent.click(button));
    await waitFor(() => expect(visited).toEqual(["/register-unguarded", "/dashboard?newUser=true&oneClick=true"]));
  });

  it.each([
    ["flags that were set", "1", "0"],
    ["flags that were absent", null, null],
  ])("puts back %s when the login cannot be stored", async (_, once, manual) => {
    if (once !== null) localStorage.setItem("vpn_has_connected_once", once);
    if (manual !== null) localStorage.setItem("vpn_manual_disabled", manual);
    saveAuth.mockRejectedValue(new Error("the sign-in reply holds no VPN credentials"));
    api.registerWithAccountNumber.mockResolvedValue(oneClickReply);
    open("/register");
    const button = await screen.findByText("One-Click Register");
    await act(async () => fireEvent.click(button));
    expect(screen.getByRole("alert").textContent).toBe("An error occurred during registration. Please try again.");
    expect([localStorage.getItem("vpn_has_connected_once"), localStorage.getItem("vpn_manual_disabled")]).toEqual([once, manual]);
    expect(path).toBe("/register");
  });

  it("a failed registration leaves the flags alone", async () => {
    localStorage.setItem("vpn_has_connected_once", "1");
    api.registerWithAccountNumber.mockResolvedValue({ response_code: 500 });
    open("/register");
    const button = await screen.findByText("One-Click Register");
    await act(async () => fireEvent.click(button));
    expect(screen.getByRole("alert").textContent).toBe("Registration failed. Please try again.");
    expect(localStorage.getItem("vpn_has_connected_once")).toBe("1");
    expect(localStorage.getItem("vpn_manual_disabled")).toBeNull();
  });
});

describe("redirect timers end with their screen", () => {
  const typeCode = (digits: string) =>
    digits.split("").forEach((d, i) => fireEvent.change(screen.getByLabelText(`Digit ${i + 1}`), { target: { value: d } }));

  it.each([
    [401, "Code expired. Please request a new code."],
    [402, "Code already used or invalid. Please request a new code."],
  ])("a code reply of %i redirects after 2 s, unless the user left", async (code, text) => {
    localStorage.setItem("password_reset_email", "user@example.com");
    api.verifyResetCode.mockResolvedValue({ response_code: code });
    vi.useFakeTimers();

    // Stays: the forgot-password screen 2 s later.
    open("/password-otp");
    await act(async () => typeCode("12345678"));
    expect(api.verifyResetCode).toHaveBeenCalledWith("user@example.com", "12345678");
    expect(screen.getByRole("alert").textContent).toBe(text);
    await act(async () => vi.advanceTimersByTime(1_999));
    expect(path).toBe("/password-otp");
    await act(async () => vi.advanceTimersByTime(1));
    expect(path).toBe("/forgot-password");
    cleanup();

    // Leaves within the 2 s: nothing pulls the user back.
    open("/password-otp");
    await act(async () => typeCode("12345678"));
    fireEvent.click(screen.getByText("leave"));
    expect(path).toBe("/elsewhere");
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(path).toBe("/elsewhere");
    expect(localStorage.getItem("password_reset_email")).toBe("user@example.com");
  });

  it("a reply that arrives after the user left schedules nothing", async () => {
    localStorage.setItem("password_reset_email", "user@example.com");
    let answer!: (r: unknown) => void;
    api.verifyResetCode.mockImplementation(() => new Promise((resolve) => (answer = resolve)));
    vi.useFakeTimers();
    open("/password-otp");
    await act(async () => typeCode("12345678"));
    fireEvent.click(screen.getByText("leave"));
    await act(async () => answer({ response_code: 401 }));
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(path).toBe("/elsewhere");
  });

  it.each([
    [400, "Invalid code or expired. Please start over."],
    [401, "Code expired. Please start over."],
  ])("a password reply of %i ends the flow, and its redirect ends with the screen", async (code, text) => {
    localStorage.setItem("password_reset_email", "user@example.com");
    sessionStorage.setItem("password_reset_code", "12345678");
    api.updatePassword.mockResolvedValue({ response_code: code });
    vi.useFakeTimers();
    open("/new-password");
    fireEvent.change(screen.getByPlaceholderText("New password"), { target: { value: "longenough" } });
    fireEvent.change(screen.getByPlaceholderText("Confirm new password"), { target: { value: "longenough" } });
    await act(async () => fireEvent.submit(screen.getByPlaceholderText("New password").closest("form")!));
    expect(api.updatePassword).toHaveBeenCalledWith("user@example.com", "12345678", "longenough");
    expect(screen.getByRole("alert").textContent).toBe(text);
    expect(localStorage.getItem("password_reset_email")).toBeNull();
    expect(sessionStorage.getItem("password_reset_code")).toBeNull();
    fireEvent.click(screen.getByText("leave"));
    await act(async () => vi.advanceTimersByTime(5_000));
    expect(path).toBe("/elsewhere");
  });
});
