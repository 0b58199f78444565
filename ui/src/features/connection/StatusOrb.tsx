import type { StatusView } from "./rules";

/** Halo, ring, disc and dot in the status colour; it pulses when connected and breathes while busy. */
export function StatusOrb({ look }: { look: StatusView["look"] }) {
  return (
    <div className={`status-orb status-orb--${look}`} data-look={look} aria-hidden="true">
      <span className="status-orb__halo" />
      <span className="status-orb__ring" />
      <span className="status-orb__disc" />
      <span className="status-orb__dot" />
    </div>
  );
}
