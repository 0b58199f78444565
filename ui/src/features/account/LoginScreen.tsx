import { useNavigate } from "react-router";
import { ScreenFrame } from "../../shared/ui";

// Placeholder until the screen itself is built: the frame and the way back.
export function LoginScreen() {
  const navigate = useNavigate();
  return <ScreenFrame title="Sign in" onBack={() => navigate("/welcome")} />;
}
