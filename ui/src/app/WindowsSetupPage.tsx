import type { WindowsSetupStatus } from "../shared/bridge";
import "./WindowsSetupPage.css";

export function WindowsSetupWaiting() {
  return (
    <div className="windows-setup windows-setup--waiting">
      <span className="windows-setup__ring" role="status" aria-label="Checking" />
      <p>Checking Windows setup...</p>
    </div>
  );
}

function SetupChecklistRow({ done, children }: { done: boolean; children: string }) {
  return (
    <li className="windows-setup__row" data-done={done}>
      <span className={done ? "windows-setup__mark windows-setup__mark--done" : "windows-setup__mark"} aria-hidden="true">
        {done ? (
          <svg viewBox="0 0 16 16" width="10" height="10">
            <path d="m3.5 8.5 3 3 6-7" fill="none" stroke="#fff" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
          </svg>
        ) : null}
      </span>
      <span>{children}</span>
    </li>
  );
}

export interface WindowsSetupPageProps {
  status: WindowsSetupStatus;
  starting: boolean;
  error: string | null;
  onContinue: () => void;
  onCheckAgain: () => void;
}

export function WindowsSetupPage({ status, starting, error, onContinue, onCheckAgain }: WindowsSetupPageProps) {
  const note = starting
    ? "Windows will show a system permission prompt. Accept it to finish setup."
    : status.message ||
      "Quelmar VPN needs one-time administrator permission to complete secure setup on Windows.";
  return (
    <div className="windows-setup">
      <div className="windows-setup__tile" aria-hidden="true">
        <svg viewBox="0 0 24 24" width="28" height="28">
          <path d="M12 2.5 4.5 5.5v6c0 4.7 3.2 8.6 7.5 10 4.3-1.4 7.5-5.3 7.5-10v-6z" fill="#2761FC" />
          <path d="m8.5 12 2.4 2.4 4.6-4.8" fill="none" stroke="#fff" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round" />
        </svg>
      </div>
      <p className="windows-setup__caption">Windows setup</p>
      <h1 className="windows-setup__heading">Set up secure connection</h1>
      <p className="windows-setup__text">
        To protect your traffic on Windows, Quelmar VPN needs to install its secure connection components. This
        requires administrator permission once during setup.
      </p>
      <ul className="windows-setup__card">
        <SetupChecklistRow done={status.helper_running}>Install the Quelmar VPN helper</SetupChecklistRow>
        <SetupChecklistRow done={status.openvpn_installed}>Install the Windows VPN engine</SetupChecklistRow>
        <SetupChecklistRow done>Required only once</SetupChecklistRow>
        <SetupChecklistRow done>No permission prompts during normal connection</SetupChecklistRow>
      </ul>
      <p className="windows-setup__note">{note}</p>
      {error ? <p className="windows-setup__error">{error}</p> : null}
      <button type="button" className="windows-setup__continue" disabled={starting} onClick={onContinue}>
        {starting ? "Setting up..." : "Continue"}
      </button>
      <button type="button" className="windows-setup__again" disabled={starting} onClick={onCheckAgain}>
        Check again
      </button>
      <p className="windows-setup__footnote">
        Windows controls the permission prompt. Quelmar asks first so the setup is never unexpected.
      </p>
    </div>
  );
}
