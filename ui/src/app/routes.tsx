import { Route, Routes } from "react-router";
import { AccountNumberLoginScreen } from "../features/account/AccountNumberLoginScreen";
import { ForgotPasswordScreen } from "../features/account/ForgotPasswordScreen";
import { LoginScreen } from "../features/account/LoginScreen";
import { NewPasswordScreen } from "../features/account/NewPasswordScreen";
import { ProfileScreen } from "../features/account/ProfileScreen";
import { RegisterScreen } from "../features/account/RegisterScreen";
import { ResetCodeScreen } from "../features/account/ResetCodeScreen";
import { WelcomeScreen } from "../features/account/WelcomeScreen";
import { DashboardScreen } from "../features/connection/DashboardScreen";
import { loadedWhenShown } from "../shared/loadedWhenShown";
import { RedirectIfAuthenticated, RequireAuth, RootRedirect } from "./guards";

// Screens the page does not start on are loaded when first opened: the start
// does without their code (the plans carousel, the server list). Until it has
// come, the frame shows its background alone.
const ChangeLocationScreen = loadedWhenShown(() =>
  import("../features/servers/ChangeLocationScreen").then((m) => m.ChangeLocationScreen),
);
const SubscribeScreen = loadedWhenShown(() =>
  import("../features/subscription/SubscribeScreen").then((m) => m.SubscribeScreen),
);

/** Paths match exactly and there is no catch-all: an unknown path leaves the frame empty. */
export function AppRoutes() {
  return (
    <Routes>
      <Route caseSensitive path="/" element={<RootRedirect />} />
      <Route caseSensitive path="/welcome" element={<RedirectIfAuthenticated><WelcomeScreen /></RedirectIfAuthenticated>} />
      <Route caseSensitive path="/login" element={<RedirectIfAuthenticated><LoginScreen /></RedirectIfAuthenticated>} />
      <Route caseSensitive path="/login-account" element={<RedirectIfAuthenticated><AccountNumberLoginScreen /></RedirectIfAuthenticated>} />
      <Route caseSensitive path="/register" element={<RedirectIfAuthenticated><RegisterScreen /></RedirectIfAuthenticated>} />
      <Route caseSensitive path="/forgot-password" element={<ForgotPasswordScreen />} />
      <Route caseSensitive path="/password-otp" element={<ResetCodeScreen />} />
      <Route caseSensitive path="/new-password" element={<NewPasswordScreen />} />
      <Route caseSensitive path="/dashboard" element={<RequireAuth><DashboardScreen /></RequireAuth>} />
      <Route caseSensitive path="/change-location" element={<RequireAuth><ChangeLocationScreen /></RequireAuth>} />
      <Route caseSensitive path="/profile" element={<RequireAuth><ProfileScreen /></RequireAuth>} />
      <Route caseSensitive path="/subscribe" element={<RequireAuth><SubscribeScreen /></RequireAuth>} />
    </Routes>
  );
}
