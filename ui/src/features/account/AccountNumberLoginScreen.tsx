import { useNavigate } from "react-router";
import { ScreenFrame } from "../../shared/ui";

// Placeholder until the screen itself is built: the frame and the way back.
export function AccountNumberLoginScreen() {
  const navigate = useNavigate();
  return <ScreenFrame title="Sign in with account number" onBack={() => navigate("/welcome")} />;
}
