import { useNavigate } from "react-router";
import { ScreenFrame } from "../../shared/ui";

// Placeholder until the screen itself is built: the frame and the way back.
export function RegisterScreen() {
  const navigate = useNavigate();
  return <ScreenFrame title="Create account" onBack={() => navigate("/welcome")} />;
}
