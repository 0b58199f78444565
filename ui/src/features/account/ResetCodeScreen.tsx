import { useState } from "react";
import { Navigate, useNavigate } from "react-router";
import { sendResetCode, verifyResetCode } from "../../shared/api";
import { CodeInput, PillButton, ScreenFrame } from "../../shared/ui";
import { FormError } from "./FormParts";
import { resendOutcome, resetStep, verifyOutcome } from "./resetFlow";
import { resetCode, resetEmail } from "./resetKeys";
import { useCountdown } from "./useCountdown";
import { useScreenLife } from "./useScreenLife";

export const CODE_LENGTH = 8;
/** Fewer digits than this leave Confirm disabled; all eight check the code at once. */
export const MIN_CONFIRM_DIGITS = 6;
/** How long an expired or used code's message stays before the flow starts over. */
export const RESTART_DELAY_MS = 2_000;

/** Checks the mailed code; open only once an address was accepted. */
export function ResetCodeScreen() {
  const navigate = useNavigate();
  const { later, whileShown } = useScreenLife();
  const countdown = useCountdown();
  const [email] = useState(() => resetEmail.get());
  const [code, setCode] = useState("");
  const [verifying, setVerifying] = useState(false);
  const [resending, setResending] = useState(false);
  const [error, setError] = useState<string | null>(null);

  if (email === null) return <Navigate to="/forgot-password" />;

  // Started by Confirm, or by the code boxes once all are filled, a countdown or not.
  const check = (entered: string) =>
    resetStep(setVerifying, setError, "Error verifying code:", async () => {
      const outcome = verifyOutcome(await verifyResetCode(email, entered));
      if (outcome.kind === "ok") {
        resetCode.set(entered);
        whileShown(() => navigate("/new-password"));
        return;
      }
      setError(outcome.error);
      if (outcome.wait !== undefined) countdown.start(outcome.wait);
      // The address stays: the next accepted send overwrites it.
      if (outcome.restart) later(RESTART_DELAY_MS, () => navigate("/forgot-password"));
    });

  const resend = () =>
    resetStep(setResending, setError, "Error resending code:", async () => {
      const outcome = resendOutcome(await sendResetCode(email));
      if (outcome.kind === "ok") {
        setCode("");
        return;
      }
      setError(outcome.error);
      if (outcome.wait !== undefined) countdown.start(outcome.wait);
    });

  const otherAddress = () => {
    resetEmail.remove();
    navigate("/forgot-password");
  };

  return (
    <ScreenFrame
      title="Please input code"
      subtitle="We sent a password reset code to your email"
      icon="/icons/msg.svg"
      onBack={() => navigate("/forgot-password")}
    >
      <div className="reset-code">
        <FormError error={error} seconds={countdown.seconds} />
        <CodeInput length={CODE_LENGTH} value={code} onChange={setCode} onComplete={(full) => void check(full)} />
        <p className="reset-code__resend">
          <span>Did not receive a code? </span>
          <button type="button" className="text-action" disabled={resending || countdown.running} onClick={() => void resend()}>
            {resending ? "Resending..." : "Resend code"}
          </button>
        </p>
        <PillButton
          type="button"
          fullWidth
          className="reset-code__confirm"
          disabled={verifying || code.length < MIN_CONFIRM_DIGITS || countdown.running}
          onClick={() => void check(code)}
        >
          {verifying ? "Verifying..." : "Confirm"}
        </PillButton>
        <p className="reset-code__other">
          <button type="button" className="text-action" onClick={otherAddress}>
            Use different email
          </button>
        </p>
      </div>
    </ScreenFrame>
  );
}
