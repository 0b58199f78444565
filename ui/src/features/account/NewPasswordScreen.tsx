import { useState } from "react";
import { Navigate, useNavigate } from "react-router";
import { updatePassword } from "../../shared/api";
import { PillButton, ScreenFrame, TextField } from "../../shared/ui";
import { FormColumn, FormError } from "./FormParts";
import { newPasswordProblem, resetStep, updateOutcome } from "./resetFlow";
import { forgetReset, resetCode, resetEmail } from "./resetKeys";
import { RESTART_DELAY_MS } from "./ResetCodeScreen";
import { useScreenLife } from "./useScreenLife";

/** Sets the new password; open only with an address and an accepted code. */
export function NewPasswordScreen() {
  const navigate = useNavigate();
  const { later, whileShown } = useScreenLife();
  const [email] = useState(() => resetEmail.get());
  const [code] = useState(() => resetCode.get());
  const [password, setPassword] = useState("");
  const [confirmation, setConfirmation] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (email === null || code === null) return <Navigate to="/forgot-password" />;

  const submit = () => {
    setError(null);
    const problem = newPasswordProblem(password, confirmation);
    if (problem !== null) {
      setError(problem);
      return;
    }
    void resetStep(setBusy, setError, "Error updating password:", async () => {
      const outcome = updateOutcome(await updatePassword(email, code, password));
      if (outcome.kind === "ok") {
        forgetReset();
        setPassword("");
        setConfirmation("");
        whileShown(() => navigate("/login"));
        return;
      }
      setError(outcome.error);
      if (outcome.restart) {
        // The code is dead whether or not the user waits for the redirect.
        forgetReset();
        later(RESTART_DELAY_MS, () => navigate("/forgot-password"));
      }
    });
  };

  return (
    <ScreenFrame title="Create new password" subtitle="Create new password for your account" onBack={() => navigate("/password-otp")}>
      <FormColumn onSubmit={submit}>
        <FormError error={error} />
        <TextField
          type="password"
          placeholder="New password"
          required
          disabled={busy}
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <TextField
          type="password"
          placeholder="Confirm new password"
          required
          disabled={busy}
          value={confirmation}
          onChange={(e) => setConfirmation(e.target.value)}
        />
        <PillButton type="submit" fullWidth disabled={busy}>
          {busy ? "Updating..." : "Confirm"}
        </PillButton>
      </FormColumn>
    </ScreenFrame>
  );
}
