import type { ReactNode } from "react";
import { Link } from "react-router";
import "./account.css";

/** The form's error line, and under it the seconds left while a wait runs. */
export function FormError({ error, seconds = null, className }: { error: string | null; seconds?: number | null; className?: string }) {
  const waiting = seconds !== null && seconds > 0;
  if (!error && !waiting) return null;
  return (
    <div className={["form-error", className ?? ""].filter(Boolean).join(" ")}>
      {error ? (
        <p className="form-error__text" role="alert">
          {error}
        </p>
      ) : null}
      {waiting ? <p className="form-error__wait">Wait {seconds} seconds</p> : null}
    </div>
  );
}

/** A centred line of the form's foot: a question and the link that answers it. */
export function FormFooter({ prompt, link, to, className }: { prompt: string; link: string; to: string; className?: string }) {
  return (
    <p className={["form-footer", className ?? ""].filter(Boolean).join(" ")}>
      <span className="form-footer__prompt">{prompt}</span>
      <Link className="form-footer__link" to={to}>
        {link}
      </Link>
    </p>
  );
}

export function FormColumn({ children, onSubmit }: { children: ReactNode; onSubmit?: () => void }) {
  return (
    <form
      className="account-form"
      onSubmit={(e) => {
        e.preventDefault();
        onSubmit?.();
      }}
    >
      {children}
    </form>
  );
}
