import { useState } from "react";
import { useNavigate } from "react-router";
import { loginWithEmail } from "../../shared/api";
import { PillButton, ScreenFrame, Spinner, TextField } from "../../shared/ui";
import { FormColumn, FormError, FormFooter } from "./FormParts";
import { loginTexts, useSignInForm } from "./useSignIn";

/** Sign-in with e-mail and password, exactly as typed. */
export function LoginScreen() {
  const navigate = useNavigate();
  const [email, setEmail] = useState("");
  const [password, setPassword] = useState("");
  const { busy, error, run } = useSignInForm();

  const submit = () =>
    run({
      call: () => loginWithEmail(email, password),
      fallback: "Login failed. Please check your credentials.",
      ...loginTexts,
      target: "/dashboard",
    });

  return (
    <ScreenFrame title="Log In" subtitle="Please enter your email and password" onBack={() => navigate("/welcome")}>
      <FormColumn onSubmit={submit}>
        <FormError error={error} />
        <TextField type="email" placeholder="Email" required value={email} onChange={(e) => setEmail(e.target.value)} />
        <TextField type="password" placeholder="Password" required value={password} onChange={(e) => setPassword(e.target.value)} />
        <button type="button" className="text-action forgot-link" onClick={() => navigate("/forgot-password")}>
          Forgot Password?
        </button>
        <PillButton type="submit" fullWidth disabled={busy}>
          {busy ? <Spinner /> : "Log In"}
        </PillButton>
        <FormFooter className="form-footer--spaced" prompt="Don't have an account? " link="Create an Account" to="/register" />
      </FormColumn>
    </ScreenFrame>
  );
}
