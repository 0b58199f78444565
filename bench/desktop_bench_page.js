// The desktop benchmark's hand inside the real page, for the connection
// screen's figures. The test host injects it at the start of every document
// in its connection benchmark only (the program and its page carry nothing of
// it). It answers the account service's two signed-in calls from here with an
// account and 1,000 servers, so that the page makes no request to any host;
// every other request to another origin is refused and counted. The update
// check answers "no update" for the same reason.
(() => {
  "use strict";
  if (window.qvpnBench) return;

  const COUNTRIES = [
    ["Australia", "AU"], ["Austria", "AT"], ["Belgium", "BE"], ["Brazil", "BR"], ["Bulgaria", "BG"],
    ["Canada", "CA"], ["Chile", "CL"], ["Czechia", "CZ"], ["Denmark", "DK"], ["Estonia", "EE"],
    ["Finland", "FI"], ["France", "FR"], ["Germany", "DE"], ["Greece", "GR"], ["Hungary", "HU"],
    ["Iceland", "IS"], ["India", "IN"], ["Ireland", "IE"], ["Israel", "IL"], ["Italy", "IT"],
    ["Japan", "JP"], ["Latvia", "LV"], ["Lithuania", "LT"], ["Mexico", "MX"], ["Netherlands", "NL"],
    ["New Zealand", "NZ"], ["Norway", "NO"], ["Poland", "PL"], ["Portugal", "PT"], ["Romania", "RO"],
    ["Serbia", "RS"], ["Singapore", "SG"], ["Slovakia", "SK"], ["South Africa", "ZA"], ["Spain", "ES"],
    ["Sweden", "SE"], ["Switzerland", "CH"], ["Turkey", "TR"], ["United Kingdom", "GB"], ["United States", "US"],
  ];
  // 40 countries of 25 cities each.
  const servers = [];
  COUNTRIES.forEach(([name, code], c) => {
    for (let i = 1; i <= 25; i++) {
      const id = String(1000 + c * 25 + i);
      servers.push({
        id,
        name: `${name} – City ${i}`,
        country: code,
        config_url: `https://profiles.example.net/openvpn/${code.toLowerCase()}-${i}.ovpn`,
        protocols: ["udp"],
      });
    }
  });
  const home = {
    response_code: 200,
    response_message: "OK",
    user: { email: "user@example.com", devices_allowed: 5, devices_used: 1 },
    subscription: { days_remaining: 30, expired: false, expires_at: "2030-06-30T12:00:00Z" },
  };
  const account = { token: "bench-token", account_number: "1234567812345678", username: "bench-user", password: "bench-pass" };

  const refused = [];
  const pageFetch = window.fetch.bind(window);
  const answer = (body) =>
    Promise.resolve(new Response(JSON.stringify(body), { status: 200, headers: { "Content-Type": "application/json" } }));
  window.fetch = (input, init) => {
    const url = new URL(typeof input === "string" || input instanceof URL ? String(input) : input.url, location.href);
    if (url.origin === location.origin) return pageFetch(input, init);
    if (url.pathname.endsWith("/api/v1/dashboardcontroller/home")) return answer(home);
    if (url.pathname.endsWith("/api/v1/vpncontroller/server-list")) return answer(servers);
    refused.push(url.href);
    return Promise.reject(new TypeError("Load failed"));
  };

  // The page's bridge client asks window.webkit.messageHandlers.qvpn at every
  // call: ours takes the handler's postMessage there. bridgeHeld says whether
  // it did, so that a web engine that refuses fails the run instead of
  // measuring a page that asks the real updater.
  const handler = () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.qvpn;
  const native = handler();
  let bridgeHeld = false;
  if (native) {
    const post = native.postMessage.bind(native);
    const held = (message) =>
      message && message.cmd === "updater.check"
        ? Promise.resolve(JSON.stringify({ ok: true, value: null }))
        : post(message);
    try {
      native.postMessage = held;
    } catch (_) {
      // left unheld: reported below
    }
    const h = handler();
    bridgeHeld = h !== undefined && h.postMessage === held;
  }

  async function invoke(cmd, args = {}) {
    const env = JSON.parse(String(await window.webkit.messageHandlers.qvpn.postMessage({ cmd, args })));
    if (!env.ok) throw new Error(`${cmd}: ${env.error}`);
    return env.value;
  }

  const frame = () => new Promise((r) => requestAnimationFrame(() => r(performance.now())));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  async function until(test, ms) {
    const end = performance.now() + ms;
    while (!test()) {
      if (performance.now() > end) return false;
      await sleep(20);
    }
    return true;
  }
  const median = (v) => {
    const s = [...v].sort((a, b) => a - b);
    return s.length ? s[Math.floor(s.length / 2)] : null;
  };

  window.qvpnBench = {
    bridgeHeld: () => bridgeHeld,
    refused: () => [...refused],

    /** A signed-in user with a chosen server, no auto-connect. */
    async seed() {
      await invoke("write_secret", { key: "bearer_token", value: account.token });
      await invoke("write_secret", { key: "account_number", value: account.account_number });
      await invoke("write_secret", { key: "quelmar_vpn_username", value: account.username });
      await invoke("write_secret", { key: "quelmar_vpn_password", value: account.password });
      const rid = await invoke("store.load", { path: ".quelmar-vpn.dat" });
      const first = servers.find((s) => s.country === "DE");
      await invoke("store.set", { rid, key: "device_name", value: "Linux desktop" });
      await invoke("store.set", { rid, key: "auto_connect", value: false });
      await invoke("store.set", {
        rid,
        key: "selected_server",
        value: { name: first.name, configUrl: first.config_url, countryCode: "de", serverId: first.id },
      });
      await invoke("store.save", { rid });
      return true;
    },

    /** The connection screen with its map drawn and the account's days shown. */
    async dashboardShown() {
      const ok = await until(() => {
        const days = document.querySelector(".dashboard__days");
        return (
          location.hash === "#/dashboard" &&
          document.querySelectorAll("svg.world-map path").length > 100 &&
          days !== null && days.textContent !== "0 days"
        );
      }, 30000);
      await frame();
      await frame();
      return { ok, hash: location.hash };
    },

    /**
     * Flights to each country in turn, as an arrival with a focus country
     * starts one: the time between the animation frames from the map's first
     * move to its last of each flight.
     */
    async flyTo(codes) {
      const group = document.querySelector("svg.world-map > g");
      if (!group) return { error: "no map group" };
      const intervals = [];
      const flights = [];
      for (const code of codes) {
        await sleep(2500); // the previous flight and its return are over
        const stamps = [];
        let moves = [];
        const seen = new MutationObserver(() => moves.push(performance.now()));
        seen.observe(group, { attributes: true, attributeFilter: ["transform"] });
        let on = true;
        const tick = (t) => {
          stamps.push(t);
          if (on) requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
        await frame();
        const idx = (history.state && typeof history.state.idx === "number" ? history.state.idx : 0) + 1;
        history.pushState({ usr: { focusCountryCode: code }, key: `bench${idx}`, idx }, "", "#/dashboard");
        window.dispatchEvent(new PopStateEvent("popstate", { state: history.state }));
        await sleep(1300); // the flight lasts at most 900 ms; the focus is held 1,400 ms
        on = false;
        seen.disconnect();
        moves = moves.filter((m) => m > 0);
        if (moves.length < 2) {
          flights.push({ code, moves: moves.length });
          continue;
        }
        const first = moves[0], last = moves[moves.length - 1];
        // rAF time stamps are the frames' start: the frames that drew a move.
        const inFlight = stamps.filter((t) => t >= first - 17 && t <= last + 1);
        for (let i = 1; i < inFlight.length; i++) intervals.push(inFlight[i] - inFlight[i - 1]);
        flights.push({ code, moves: moves.length, ms: last - first });
      }
      return {
        flights,
        frames: intervals.length,
        median_frame_ms: median(intervals),
        worst_frame_ms: intervals.length ? Math.max(...intervals) : null,
      };
    },

    /**
     * The server screen: each query typed into the search field, the time
     * from the input event to the list's DOM change and to the next frame.
     */
    async search(queries, rounds) {
      location.hash = "#/change-location";
      const ready = await until(() => {
        const list = document.querySelector(".server-list");
        return list !== null && document.querySelector(".server-search input") !== null &&
          list.textContent.includes("United States");
      }, 30000);
      if (!ready) return { error: "server list not shown", hash: location.hash };
      await sleep(1000);
      const input = document.querySelector(".server-search input");
      const list = document.querySelector(".server-list");
      const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
      const dom = [], painted = [];
      const byQuery = {};
      let missed = 0;
      for (let r = 0; r < rounds; r++) {
        for (const q of queries) {
          await frame();
          let changed = null;
          const seen = new MutationObserver(() => {
            if (changed === null) changed = performance.now();
          });
          seen.observe(list, { childList: true, subtree: true, characterData: true, attributes: true });
          const t0 = performance.now();
          setValue.call(input, q);
          input.dispatchEvent(new Event("input", { bubbles: true }));
          const next = await frame();
          await until(() => changed !== null, 500);
          seen.disconnect();
          if (changed === null) {
            missed++;
            continue;
          }
          dom.push(changed - t0);
          painted.push(Math.max(next, changed) - t0);
          (byQuery[JSON.stringify(q)] ??= []).push(Math.round(changed - t0));
        }
      }
      const servers = list.querySelectorAll("button, li").length;
      return {
        samples: dom.length,
        missed,
        median_dom_ms: median(dom),
        worst_dom_ms: dom.length ? Math.max(...dom) : null,
        median_next_frame_ms: median(painted),
        worst_next_frame_ms: painted.length ? Math.max(...painted) : null,
        rows_after_last: servers,
        // Each query's times to the DOM change, round by round (the same
        // query twice in a round, such as the empty one, gives two a round).
        dom_ms_by_query: byQuery,
      };
    },
  };
})();
