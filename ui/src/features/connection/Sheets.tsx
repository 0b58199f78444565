import { useEffect, useRef, useState } from "react";
import { PillButton } from "../../shared/ui";
import { copyText } from "../../shared/clipboard";
import { accountNumberForClipboard, formatAccountNumber } from "./rules";

export const COPIED_TIP_MS = 2_000;

function Sheet({ children, label }: { children: React.ReactNode; label: string }) {
  return (
    <div className="dash-sheet" role="dialog" aria-label={label}>
      <div className="dash-sheet__panel animate-slide-up">{children}</div>
    </div>
  );
}

export function WelcomeSheet({ accountNumber, onClose }: { accountNumber: string | null; onClose: () => void }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current !== null) clearTimeout(timer.current);
  }, []);
  const known = (accountNumber ?? "").trim() !== "";
  const copy = async () => {
    if (!(await copyText(accountNumberForClipboard(accountNumber)))) return;
    setCopied(true);
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_TIP_MS);
  };
  return (
    <Sheet label="Welcome">
      <img className="dash-sheet__icon" src="/icons/green-tick.svg" alt="" />
      <h2 className="dash-sheet__title">Congrats!</h2>
      <p className="dash-sheet__text">{known ? "Here's your account number. Save it!" : "Welcome! Your account has been created."}</p>
      <p className="dash-sheet__label">Account Name / Number</p>
      <div className="dash-sheet__number">
        <span className="dash-sheet__number-text">{formatAccountNumber(accountNumber)}</span>
        {known && (
          <button type="button" className="dash-sheet__copy" onClick={() => void copy()} aria-label="Copy account number">
            <img src="/icons/copy.svg" alt="" />
            {copied && <span className="dash-sheet__tip">Copied!</span>}
          </button>
        )}
      </div>
      <PillButton fullWidth className="dash-sheet__button" onClick={onClose}>
        Got It
      </PillButton>
    </Sheet>
  );
}

export function ExpiredSheet({ onClose }: { onClose: () => void }) {
  return (
    <Sheet label="Subscription expired">
      <span className="dash-sheet__expired-icon" aria-hidden="true">
        <svg viewBox="0 0 24 24" width="28" height="28" fill="none" stroke="#E10000" strokeWidth="2" strokeLinecap="round">
          <circle cx="12" cy="12" r="9" />
          <path d="M9 9l6 6M15 9l-6 6" />
        </svg>
      </span>
      <h2 className="dash-sheet__title">Subscription expired</h2>
      <p className="dash-sheet__text">No time available. Renew your plan to connect.</p>
      <PillButton fullWidth className="dash-sheet__button" onClick={onClose}>
        OK
      </PillButton>
    </Sheet>
  );
}
