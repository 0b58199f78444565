import { useState } from "react";
import { useNavigate } from "react-router";
import { sendResetCode } from "../../shared/api";
import { PillButton, ScreenFrame, TextField } from "../../shared/ui";
import { FormColumn, FormError } from "./FormParts";
import { resetStep, sendCodeOutcome } from "./resetFlow";
import { resetEmail } from "./resetKeys";
import { useCountdown } from "./useCountdown";
import { useScreenLife } from "./useScreenLife";

/** Asks the account service to mail a reset code. */
export function ForgotPasswordScreen() {
  const navigate = useNavigate();
  const { whileShown } = useScreenLife();
  const countdown = useCountdown();
  const [email, setEmail] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const locked = busy || countdown.running;

  const submit = () =>
    resetStep(setBusy, setError, "Error sending reset code:", async () => {
      const outcome = sendCodeOutcome(await sendResetCode(email));
      if (outcome.kind === "ok") {
        resetEmail.set(email);
        whileShown(() => navigate("/password-otp"));
        return;
      }
      setError(outcome.error);
      if (outcome.wait !== undefined) countdown.start(outcome.wait);
    });

  return (
    <ScreenFrame title="Forgot Password" subtitle="Please enter email to receive verification code" onBack={() => navigate("/login")}>
      <FormColumn onSubmit={submit}>
        <FormError error={error} seconds={countdown.seconds} />
        <TextField
          type="email"
          placeholder="name@example.com"
          required
          disabled={locked}
          value={email}
          onChange={(e) => setEmail(e.target.value)}
        />
        <PillButton type="submit" fullWidth disabled={locked}>
          {busy ? "Sending..." : countdown.running ? `Wait ${countdown.seconds}s` : "Send Code"}
        </PillButton>
      </FormColumn>
    </ScreenFrame>
  );
}
