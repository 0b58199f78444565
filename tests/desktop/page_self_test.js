// The desktop test hosts' hand inside the page. The test host injects this
// script at the start of every document it shows (the program and its page
// carry nothing of it). It calls the program's commands through the same
// script-message bridge as the page's own client, and it sees every event
// batch the program dispatches to this document before handing the batch on,
// unchanged, to the page's client.
(() => {
  "use strict";
  if (window.qvpnTestHost) return;

  const handler = () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvpn;

  // The program's answer is a JSON text envelope: {ok, value} or {ok, error}.
  async function invoke(cmd, args = {}) {
    const raw = await handler().postMessage({ cmd, args });
    const env = JSON.parse(String(raw));
    if (env.ok) return env.value;
    throw env.error;
  }

  async function call(cmd, args) {
    try {
      return { ok: true, value: await invoke(cmd, args) };
    } catch (e) {
      return { ok: false, error: String(e) };
    }
  }

  // Every event name dispatched to this document, in order, whoever listened.
  const dispatched = [];
  // event -> payloads, while recording; event -> listener id.
  const recorded = new Map();
  const listenerIds = new Map();
  // Uncaught errors and rejections of this document.
  const errors = [];
  window.addEventListener("error", (e) => errors.push(String(e.message || e.error)));
  window.addEventListener("unhandledrejection", (e) => errors.push("unhandled rejection: " + String(e.reason)));

  // The program calls window.__QVPN_BRIDGE__.dispatch(batch); the page's
  // client installs its own object there when its script loads.
  let pageBridge;
  const tap = {
    dispatch(batch) {
      for (const [event, payload] of batch) {
        dispatched.push(event);
        const r = recorded.get(event);
        if (r) r.push(payload);
      }
      if (pageBridge) pageBridge.dispatch(batch);
    },
  };
  Object.defineProperty(window, "__QVPN_BRIDGE__", {
    configurable: true,
    get: () => tap,
    set: (v) => {
      pageBridge = v;
    },
  });

  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => r()));
  const documentId = Math.random().toString(36).slice(2);

  window.qvpnTestHost = {
    /** Names this document: a reload gives a new one. */
    documentId: () => documentId,
    /** The page's own script has run: its bridge client is in place. */
    pageReady: () => document.readyState === "complete" && pageBridge !== undefined,
    /** The page's address without its route, and the route (the fragment). */
    address: () => {
      const [page, ...rest] = location.href.split("#");
      return { page, route: rest.length ? "#" + rest.join("#") : "" };
    },
    /** Runs each call in turn and reports every outcome. */
    async run(calls) {
      const out = [];
      for (const [cmd, args] of calls) out.push(await call(cmd, args));
      return out;
    },
    /** Starts recording the payloads of one event (listening to it). */
    async record(event) {
      recorded.set(event, []);
      listenerIds.set(event, await invoke("event.listen", { event }));
      return listenerIds.get(event);
    },
    /** Waits until `count` payloads of the event were recorded (the caller bounds the wait). */
    async waitFor(event, count) {
      for (;;) {
        const got = recorded.get(event) || [];
        if (got.length >= count) return got;
        await sleep(5);
      }
    },
    /** Stops recording (and listening) and gives what was recorded. */
    async stopRecording(event) {
      const got = recorded.get(event) || [];
      const id = listenerIds.get(event);
      recorded.delete(event);
      listenerIds.delete(event);
      if (id !== undefined) await invoke("event.unlisten", { event, id });
      return got;
    },
    /** Every event name the program dispatched to this document. */
    dispatched: () => dispatched.slice(),
    errors: () => errors.slice(),
    /** Round trips of one command, in milliseconds. */
    async roundTrips(cmd, n) {
      const times = [];
      for (let i = 0; i < n; i++) {
        const t0 = performance.now();
        await invoke(cmd);
        times.push(performance.now() - t0);
      }
      return times;
    },
    /** The route is `route` and `selector` matches an element that takes up room. */
    shows(route, selector) {
      if (location.hash !== route) return false;
      const el = document.querySelector(selector);
      return el !== null && el.getClientRects().length > 0;
    },
    /** Resolves at the first animation frame at which shows(route, selector) holds. */
    async paintedAt(route, selector) {
      for (;;) {
        await nextFrame();
        if (window.qvpnTestHost.shows(route, selector)) return performance.now();
      }
    },
  };
})();
