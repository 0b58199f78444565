import { useState } from "react";
import { Link, useNavigate } from "react-router";
import { loginWithAccountNumber } from "../../shared/api";
import { PillButton, ScreenFrame, Spinner, TextField } from "../../shared/ui";
import { FormColumn, FormError } from "./FormParts";
import { loginTexts, useSignInForm } from "./useSignIn";

/** The number may be typed in groups; the service knows it without white space. */
export const compactAccountNumber = (typed: string): string => typed.replace(/\s/g, "");

/** Sign-in with the account number alone. */
export function AccountNumberLoginScreen() {
  const navigate = useNavigate();
  const [accountNumber, setAccountNumber] = useState("");
  const { busy, error, run } = useSignInForm();

  const submit = () =>
    run({
      call: () => loginWithAccountNumber(compactAccountNumber(accountNumber)),
      fallback: "Login failed. Please check your account number.",
      ...loginTexts,
      target: "/dashboard",
    });

  return (
    <ScreenFrame
      title="Log in by account number"
      subtitle="Use your Quelmar VPN account number to log in"
      onBack={() => navigate("/welcome")}
    >
      <FormColumn onSubmit={submit}>
        <FormError error={error} />
        <TextField
          label="Account number"
          placeholder="XXXX XXXX XXXX XXXX"
          required
          value={accountNumber}
          onChange={(e) => setAccountNumber(e.target.value)}
        />
        <PillButton type="submit" fullWidth disabled={busy}>
          {busy ? <Spinner /> : "Log In"}
        </PillButton>
        <p className="account-number-footer">
          Or <Link to="/login">log in with email</Link>
        </p>
      </FormColumn>
    </ScreenFrame>
  );
}
