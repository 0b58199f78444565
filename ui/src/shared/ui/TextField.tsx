import { useState, type InputHTMLAttributes } from "react";
import "./TextField.css";

export interface TextFieldProps extends InputHTMLAttributes<HTMLInputElement> {
  label?: string;
}

/** A labelled pill input; a password field gets a show/hide eye. */
export function TextField({ label, type, className, ...rest }: TextFieldProps) {
  const [visible, setVisible] = useState(false);
  const isPassword = type === "password";
  return (
    <label className={["text-field", className ?? ""].filter(Boolean).join(" ")}>
      {label ? <span className="text-field__label">{label}</span> : null}
      <span className="text-field__box">
        <input
          {...rest}
          type={isPassword && visible ? "text" : type}
          className={isPassword ? "text-field__input text-field__input--password" : "text-field__input"}
        />
        {isPassword ? (
          <button
            type="button"
            className={visible ? "text-field__eye text-field__eye--shown" : "text-field__eye"}
            onClick={() => setVisible((v) => !v)}
          >
            <img src="/icons/hide.svg" alt={visible ? "Hide password" : "Show password"} />
          </button>
        ) : null}
      </span>
    </label>
  );
}
