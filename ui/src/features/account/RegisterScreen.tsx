import { useState } from "react";
import { useNavigate } from "react-router";
import { registerWithAccountNumber, registerWithEmail } from "../../shared/api";
import { PillButton, ScreenFrame, Spinner, TextField } from "../../shared/ui";
import { FormColumn, FormError, FormFooter } from "./FormParts";
import { markOneClickAccount } from "./oneClickFlags";
import { registerException, useSignInForm } from "./useSignIn";

/** Where a one-click registration ends: the connection screen greets the new account. */
export const ONE_CLICK_TARGET = "/dashboard?newUser=true&oneClick=true";

/** A new account, in one click or with e-mail and password; one busy flag serves both. */
export function RegisterScreen() {
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, run } = useSignInForm();

  const oneClick = () =>
    run({
      call: registerWithAccountNumber,
      fallback: "Registration failed. Please try again.",
      consoleLine: "One-click register error:",
      exceptionText: registerException,
      target: ONE_CLICK_TARGET,
      beforeSave: markOneClickAccount,
    });

  const submit = () =>
    run({
      call: () => registerWithEmail(email, password),
      fallback: "Registration failed. Please check your information.",
      consoleLine: "Register error:",
      exceptionText: registerException,
      target: "/dashboard",
    });

  return (
    <ScreenFrame
      title="Create an account"
      subtitle="Please enter email and password to create your free account."
      onBack={() => navigate("/welcome")}
    >
      <FormColumn onSubmit={submit}>
        <FormError error={error} />
        <PillButton type="button" variant="outline" fullWidth className="one-click" disabled={busy} onClick={oneClick}>
          {busy ? (
            <Spinner outline />
          ) : (
            <>
              <img src="/icons/light.svg" alt="Light" />
              <span>One-Click Register</span>
            </>
          )}
        </PillButton>
        <div className="or-separator" role="separator">
          <span className="or-separator__line" />
          <span className="or-separator__word">Or</span>
          <span className="or-separator__line" />
        </div>
        <TextField type="email" placeholder="Email" required value={email} onChange={(e) => setEmail(e.target.value)} />
        <TextField type="password" placeholder="Password" required value={password} onChange={(e) => setPassword(e.target.value)} />
        <PillButton type="submit" fullWidth disabled={busy}>
          {busy ? <Spinner /> : "Create Account"}
        </PillButton>
        <FormFooter className="form-footer--spaced form-footer--medium" prompt="Already have an account? " link="Log in" to="/login" />
      </FormColumn>
    </ScreenFrame>
  );
}
