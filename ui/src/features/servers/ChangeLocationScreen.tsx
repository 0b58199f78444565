import { useNavigate } from "react-router";
import { ScreenFrame } from "../../shared/ui";

// Placeholder until the screen itself is built: the frame and the way back.
export function ChangeLocationScreen() {
  const navigate = useNavigate();
  return <ScreenFrame title="Change location" onBack={() => navigate("/dashboard")} />;
}
