/** The settings' on/off switch; `busy` while the change it asked for is on its way. */
export function Switch({ on, busy = false, label, onClick }: { on: boolean; busy?: boolean; label: string; onClick: () => void }) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      aria-busy={busy || undefined}
      className={on ? "profile-switch profile-switch--on" : "profile-switch"}
      onClick={onClick}
    >
      <span className="profile-switch__knob">{on ? <img src="/icons/blue-tick.svg" alt="Tick" /> : null}</span>
    </button>
  );
}
