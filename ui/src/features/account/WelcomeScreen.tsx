import { useNavigate } from "react-router";
import { PillButton, ScreenFrame } from "../../shared/ui";
import { FormFooter } from "./FormParts";
import { KillSwitchNotice } from "./KillSwitchNotice";

/** The three ways in for a user without a login. */
export function WelcomeScreen() {
  const navigate = useNavigate();
  return (
    <ScreenFrame title="Secure VPN" subtitle="Encrypt your internet-traffic with Quelmar VPN">
      <div className="account-column">
        <KillSwitchNotice />
        <PillButton variant="outline" fullWidth onClick={() => navigate("/login-account")}>
          Log in by account number
        </PillButton>
        <PillButton fullWidth onClick={() => navigate("/login")}>
          Log In
        </PillButton>
        <FormFooter className="form-footer--ruled" prompt="Don't have an account? " link="Create an Account" to="/register" />
      </div>
    </ScreenFrame>
  );
}
