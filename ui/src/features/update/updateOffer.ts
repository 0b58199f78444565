// The update offer of one visit to the connection screen: a check on every
// arrival, the sheet, and the in-place installation with its restart.
import { errorText } from "../../shared/errorText";
import { offerFor, type FoundUpdate, type Offer } from "./offer";

export interface UpdateOfferState {
  shown: boolean;
  offer: Offer;
  installing: boolean;
  installError: string | null;
}

export const noOffer: UpdateOfferState = { shown: false, offer: { mode: "none" }, installing: false, installError: null };

export interface UpdateDeps {
  inShell: boolean;
  target: string;
  check(): Promise<FoundUpdate | null>;
  downloadAndInstall(rid: number): Promise<unknown>;
  /** Takes the tunnel down before the old program goes away. */
  disconnect(): Promise<unknown>;
  restart(): Promise<unknown>;
  openWindow(url: string): void;
  copyText(text: string): Promise<unknown>;
}

export function createUpdateOffer(d: UpdateDeps, onChange: (s: UpdateOfferState) => void) {
  let state = noOffer;
  // Each check has its number; only the newest one's answer counts, since the
  // updater forgets the handle of an earlier answer when it answers again.
  let latestCheck = 0;
  let ended = false;

  function update(changes: Partial<UpdateOfferState>): void {
    if (ended) return;
    state = { ...state, ...changes };
    onChange(state);
  }

  return {
    state: () => state,

    /** Asks the updater; called on every arrival at the connection screen. */
    async check(): Promise<void> {
      if (!d.inShell) return;
      const mine = ++latestCheck;
      let found: FoundUpdate | null;
      try {
        found = await d.check();
      } catch (e) {
        if (mine === latestCheck) console.error("Update check failed:", e);
        return;
      }
      if (mine !== latestCheck || state.installing) return;
      const offer = offerFor(d.target, found);
      if (offer.mode === "none") update({ shown: false, offer, installError: null });
      else update({ shown: true, offer, installError: null });
    },

    /** "Install update": download and install in place, take the tunnel down, then restart. */
    async install(): Promise<void> {
      const offer = state.offer;
      if (offer.mode !== "in-app" || state.installing) return;
      update({ installing: true, installError: null });
      try {
        await d.downloadAndInstall(offer.rid);
        try {
          await d.disconnect();
        } catch {
          // a failed disconnect does not hold the update back
        }
        await d.restart();
      } catch (e) {
        console.error("OTA install failed:", e);
        update({ installError: errorText(e) });
      } finally {
        update({ installing: false });
      }
    },

    openDownload(): void {
      if (state.offer.mode === "manual") d.openWindow(state.offer.downloadUrl);
    },

    async copyCommand(): Promise<void> {
      if (state.offer.mode !== "manual" || state.offer.command === null) return;
      // The clipboard helper logs a refusal and falls back by itself.
      await d.copyText(state.offer.command);
    },

    /** "Close": the next arrival checks again. */
    close(): void {
      update({ shown: false });
    },

    /** The screen is shown (again: the development mode mounts it, unmounts it and mounts it once more). */
    begin(): void {
      ended = false;
    },

    /** The screen was left: the offer goes with it. */
    end(): void {
      ended = true;
      latestCheck++;
    },
  };
}

export type UpdateOffer = ReturnType<typeof createUpdateOffer>;
