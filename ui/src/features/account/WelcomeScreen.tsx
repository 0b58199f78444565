import { useNavigate } from "react-router";
import { readSignInAgain, useSignInLocked } from "../../shared/signInState";
import { PillButton, ScreenFrame } from "../../shared/ui";
import { FormFooter } from "./FormParts";
import { KillSwitchNotice } from "./KillSwitchNotice";

/** Shown while the login is stored in a locked keyring, which neither gives it nor lets a new one replace it. */
export const loginLockedNoticeText =
  "Your login is stored in the system's keyring, which is locked. Unlock the keyring, then press Try again or restart Quelmar VPN.";

/** The three ways in for a user without a login, and a login the keyring keeps locked. */
export function WelcomeScreen() {
  const navigate = useNavigate();
  const locked = useSignInLocked();
  return (
    <ScreenFrame title="Secure VPN" subtitle="Encrypt your internet-traffic with Quelmar VPN">
      <div className="account-column">
        {locked && (
          <div className="login-locked-notice" role="status">
            <p>{loginLockedNoticeText}</p>
            <PillButton variant="outline" fullWidth onClick={readSignInAgain}>
              Try again
            </PillButton>
          </div>
        )}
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
