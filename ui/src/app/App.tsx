import { AppFrame } from "./AppFrame";
import { AppRoutes } from "./routes";
import { WindowsSetupGate } from "./WindowsSetupGate";
import { useForceAutostart } from "./useForceAutostart";

export function App() {
  useForceAutostart();
  return (
    <AppFrame>
      <WindowsSetupGate>
        <AppRoutes />
      </WindowsSetupGate>
    </AppFrame>
  );
}
