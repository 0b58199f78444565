import { useNavigate } from "react-router";
import { ScreenFrame } from "../../shared/ui";

// Placeholder until the screen itself is built: the frame and the way back.
export function ForgotPasswordScreen() {
  const navigate = useNavigate();
  return <ScreenFrame title="Forgot password" onBack={() => navigate("/login")} />;
}
