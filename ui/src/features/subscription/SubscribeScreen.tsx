import { useNavigate } from "react-router";
import { ScreenFrame } from "../../shared/ui";

// Placeholder until the plans screen is built: the plans frame and its close cross.
export function SubscribeScreen() {
  const navigate = useNavigate();
  return <ScreenFrame onBack={() => navigate("/dashboard")} />;
}
