import type { ButtonHTMLAttributes } from "react";
import "./PillButton.css";

export type PillVariant = "primary" | "outline" | "danger";

export interface PillButtonProps extends ButtonHTMLAttributes<HTMLButtonElement> {
  variant?: PillVariant | string;
  fullWidth?: boolean;
}

const variantClass: Record<PillVariant, string> = {
  primary: "pill-button--primary",
  outline: "pill-button--outline",
  danger: "pill-button--danger",
};

/** An unknown variant draws as primary. */
export function pillVariantClass(variant: string | undefined): string {
  return variantClass[(variant ?? "primary") as PillVariant] ?? variantClass.primary;
}

export function PillButton({ variant, fullWidth = false, className, children, ...rest }: PillButtonProps) {
  // The caller's class comes last so that it can override the variant's look.
  const classes = ["pill-button", pillVariantClass(variant), fullWidth ? "pill-button--full" : "", className ?? ""]
    .filter(Boolean)
    .join(" ");
  return (
    <button {...rest} className={classes}>
      {children}
    </button>
  );
}
