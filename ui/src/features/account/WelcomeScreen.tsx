import { useNavigate } from "react-router";
import { PillButton, ScreenFrame } from "../../shared/ui";

// Placeholder until the welcome screen is built: the frame and the ways on.
export function WelcomeScreen() {
  const navigate = useNavigate();
  return (
    <ScreenFrame title="Welcome">
      <PillButton fullWidth onClick={() => navigate("/login")}>
        Sign in
      </PillButton>
    </ScreenFrame>
  );
}
