// Draws the map's countries away from the page's own heap: projecting and
// clipping some ten thousand points makes many megabytes of short-lived
// garbage, which the page's heap would keep as its size long after; a
// worker's heap goes away with the worker. It answers the data file's text
// with the drawn countries or with the failure's text.
import { drawCountries, loadErrorText } from "./view";

self.onmessage = (e: MessageEvent<string>) => {
  try {
    self.postMessage({ countries: drawCountries(e.data) });
  } catch (err) {
    self.postMessage({ error: loadErrorText(err) });
  }
};
