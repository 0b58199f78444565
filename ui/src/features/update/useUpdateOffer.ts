import { useEffect, useState } from "react";
import { inShell, processControl, updater } from "../../shared/bridge";
import { copyText } from "../../shared/clipboard";
import { UPDATE_TARGET } from "./offer";
import { createUpdateOffer, noOffer, type UpdateOffer, type UpdateOfferState } from "./updateOffer";

/**
 * The update offer of the connection screen: a check for every navigation
 * entry (`arrival`), dropped when the screen is left.
 */
export function useUpdateOffer(arrival: string, disconnect: () => Promise<unknown>): [UpdateOfferState, UpdateOffer] {
  const [state, setState] = useState(noOffer);
  const [offer] = useState(() =>
    createUpdateOffer(
      {
        inShell,
        target: UPDATE_TARGET,
        check: () => updater.check(),
        downloadAndInstall: (rid) => updater.downloadAndInstall(rid),
        disconnect: () => disconnect(),
        restart: () => processControl.restart(),
        openWindow: (url) => void window.open(url, "_blank", "noopener,noreferrer"),
        copyText,
      },
      setState,
    ),
  );
  useEffect(() => {
    offer.begin();
    return () => offer.end();
  }, [offer]);
  useEffect(() => {
    void offer.check();
  }, [offer, arrival]);
  return [state, offer];
}
