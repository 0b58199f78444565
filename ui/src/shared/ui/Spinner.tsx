/** The busy spinner: white for coloured buttons, `outline` for white ones. */
export function Spinner({ outline = false }: { outline?: boolean }) {
  return <span className={outline ? "spinner-outline" : "spinner"} role="status" aria-label="Loading" />;
}
