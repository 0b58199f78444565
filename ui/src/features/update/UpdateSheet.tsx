import { PillButton } from "../../shared/ui";
import type { UpdateOffer, UpdateOfferState } from "./updateOffer";
import "./UpdateSheet.css";

/** Above everything on the connection screen while an offer is shown. */
export function UpdateSheet({ state, offer }: { state: UpdateOfferState; offer: UpdateOffer }) {
  const o = state.offer;
  if (!state.shown || o.mode === "none") return null;
  return (
    <div className="update-sheet" role="dialog" aria-label="Update available">
      <div className="update-sheet__panel">
        <h2 className="update-sheet__title">Update available</h2>
        <p className="update-sheet__version">Version {o.version} is ready.</p>
        {o.mode === "in-app" && (
          <div className="update-sheet__box">
            <p className="update-sheet__box-title">Automatic in-app update</p>
            <p className="update-sheet__box-text">The app will download, install, and relaunch itself.</p>
            {state.installError !== null && <p className="update-sheet__error">{state.installError}</p>}
            <button
              type="button"
              className="update-sheet__install"
              disabled={state.installing}
              onClick={() => void offer.install()}
            >
              {state.installing ? "Installing..." : "Install update"}
            </button>
          </div>
        )}
        {o.mode === "manual" && (
          <div className="update-sheet__box">
            {o.command !== null && (
              <>
                <p className="update-sheet__box-title">Run this:</p>
                <pre className="update-sheet__command">{o.command}</pre>
              </>
            )}
            <div className="update-sheet__row">
              <button type="button" className="update-sheet__action" onClick={() => offer.openDownload()}>
                Open download
              </button>
              {o.command !== null && (
                <button type="button" className="update-sheet__action" onClick={() => void offer.copyCommand()}>
                  Copy command
                </button>
              )}
            </div>
            <p className="update-sheet__box-text">This package type updates manually through the system package flow.</p>
          </div>
        )}
        <PillButton fullWidth variant="outline" className="update-sheet__close" onClick={() => offer.close()}>
          Close
        </PillButton>
      </div>
    </div>
  );
}
