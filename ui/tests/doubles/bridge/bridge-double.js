// The bridge double: stands in for the desktop program behind
// window.webkit.messageHandlers.qvpn, so that the page's own bridge client runs
// unchanged in a plain browser. It answers like the program does: a JSON text
// envelope per call, events only for names someone listens to, delivered
// through window.__QVPN_BRIDGE__.dispatch in batches and always before the
// reply that follows them.
//
// Injected before the page's scripts (Playwright's addInitScript, or the dev
// server's page). window.__QVPN_DOUBLE_SEED__, when set before it runs, seeds
// its native state; the state outlives reloads (in sessionStorage) as the
// program's does. Tests steer and read it through window.__qvpnDouble.
(() => {
  "use strict";
  if (window.__qvpnDouble) return;
  const SAVED = "__qvpn_bridge_double__";
  const SECRET_KEYS = ["bearer_token", "account_number", "quelmar_vpn_username", "quelmar_vpn_password"];
  const SECRET_LOCKED = "The desktop's secret store holds this secret, but the keyring is locked";
  const LINUX_SETUP = {
    supported: false,
    ready: true,
    openvpn_installed: true,
    helper_running: true,
    message: "Windows setup is not required on this platform.",
  };

  const fresh = () => ({
    // Store files by path: their keys, and whether they are saved to "disk".
    stores: {},
    storeLoadError: null,
    secrets: {},
    secretsUnreachable: false,
    // The keyring is locked: as the program answers then, a stored secret can
    // be neither read nor deleted, one that is not stored is absent, and no
    // secret can be written.
    secretsLocked: false,
    autostart: false,
    status: "disconnected",
    killSwitch: false,
    windowsSetup: LINUX_SETUP,
    // Command name -> error text: that command is refused. A secret command
    // with its key ("delete_secret account_number") is refused for that key only.
    failing: {},
    // Command names whose answers wait until the test releases them.
    held: [],
    // Command name -> milliseconds before the answer comes.
    delays: {},
    // A connect reports "connecting" at once and "connected" after this long; null: never.
    connectAfterMs: 400,
    // As the engine holds them: a connect stays inside it this long before it
    // answers (a download, a kill-switch prompt) and refuses a second one
    // meanwhile; a stop takes this long and answers when it is done. A stop
    // ends a connect still inside the engine this long after its own answer
    // (a download gives up at its next check).
    connectHoldMs: 0,
    stopMs: 0,
    connectEndsAfterStopMs: 600,
    // The profile source of the last connect, which the engine's own rebuild uses again.
    lastConfig: null,
    nextSid: 1,
    // What the updater finds: null, or {version, date, body}. Each check hands
    // out a new handle and forgets the one before, as the updater does.
    update: null,
    nextUpdateRid: 1,
    liveUpdateRid: null,
    installed: [],
    notifications: [],
    calls: [],
  });

  function load() {
    try {
      const saved = sessionStorage.getItem(SAVED);
      if (saved) return JSON.parse(saved);
    } catch {
      /* no session storage: the state lives with the page */
    }
    return Object.assign(fresh(), window.__QVPN_DOUBLE_SEED__ || {});
  }
  const state = load();
  const persist = () => {
    try {
      sessionStorage.setItem(SAVED, JSON.stringify(state));
    } catch {
      /* as above */
    }
  };

  // Per page, as in the program: a new document starts without listeners.
  const listeners = new Map(); // id -> event
  let nextListener = 1;
  let pending = [];
  const rids = new Map(); // rid -> path
  let nextRid = 1;
  // The connect inside the engine: ends it early when a stop comes.
  let connectInside = null;

  function flush() {
    if (pending.length === 0) return;
    const batch = pending;
    pending = [];
    const bridge = window.__QVPN_BRIDGE__;
    if (bridge) bridge.dispatch(batch);
  }

  function emit(event, payload = null) {
    for (const e of listeners.values()) {
      if (e === event) {
        pending.push([event, payload]);
        setTimeout(flush, 0);
        return true;
      }
    }
    return false;
  }

  function setStatus(status) {
    state.status = status;
    emit("vpn-status", status);
  }

  class Refusal {
    constructor(text) {
      this.text = text;
    }
  }
  const refuse = (text) => {
    throw new Refusal(text);
  };
  const str = (args, key, cmd) =>
    typeof args[key] === "string" ? args[key] : refuse(`invalid args \`${key}\` for command \`${cmd}\`: missing or not a string`);

  function storeOf(args, op) {
    const rid = args.rid;
    if (typeof rid !== "number") refuse(`invalid args \`rid\` for command \`store.${op}\`: missing or not a resource id`);
    const path = rids.get(rid);
    if (path === undefined) refuse(`store.${op}: no store with resource id ${rid}`);
    return state.stores[path];
  }

  function secretKey(args, cmd) {
    const key = str(args, "key", cmd);
    if (!SECRET_KEYS.includes(key)) refuse(`unknown secret key: ${key}`);
    if (state.secretsUnreachable) refuse("the secret service is not reachable");
    return key;
  }

  const commands = {
    "event.listen": (a) => {
      const event = str(a, "event", "event.listen");
      const id = nextListener++;
      listeners.set(id, event);
      return id;
    },
    "event.unlisten": (a) => {
      if (typeof a.id === "number" && listeners.get(a.id) === a.event) listeners.delete(a.id);
      return null;
    },

    "store.load": (a) => {
      const path = str(a, "path", "store.load");
      if (state.storeLoadError) refuse(state.storeLoadError);
      for (const [rid, p] of rids) if (p === path) return rid;
      if (!state.stores[path]) {
        const defaults = (a.options && a.options.defaults) || {};
        state.stores[path] = { data: { ...defaults }, saved: { ...defaults } };
      }
      const rid = nextRid++;
      rids.set(rid, path);
      return rid;
    },
    "store.get": (a) => {
      const s = storeOf(a, "get");
      const key = str(a, "key", "store.get");
      const has = Object.prototype.hasOwnProperty.call(s.data, key);
      return [has ? s.data[key] : null, has];
    },
    "store.set": (a) => {
      const s = storeOf(a, "set");
      const key = str(a, "key", "store.set");
      if (!("value" in a)) refuse("invalid args `value` for command `store.set`: missing");
      s.data[key] = a.value;
      return null;
    },
    "store.has": (a) => Object.prototype.hasOwnProperty.call(storeOf(a, "has").data, str(a, "key", "store.has")),
    "store.delete": (a) => {
      const s = storeOf(a, "delete");
      const key = str(a, "key", "store.delete");
      const had = Object.prototype.hasOwnProperty.call(s.data, key);
      delete s.data[key];
      return had;
    },
    "store.save": (a) => {
      const s = storeOf(a, "save");
      s.saved = JSON.parse(JSON.stringify(s.data));
      return null;
    },

    read_secret: (a) => {
      const key = secretKey(a, "read_secret");
      if (!Object.prototype.hasOwnProperty.call(state.secrets, key)) return null;
      if (state.secretsLocked) refuse(SECRET_LOCKED);
      return state.secrets[key];
    },
    write_secret: (a) => {
      const key = secretKey(a, "write_secret");
      const value = str(a, "value", "write_secret");
      if (state.secretsLocked) refuse("The desktop's secret store is not reachable: Cannot create an item in a locked collection");
      state.secrets[key] = value;
      return null;
    },
    delete_secret: (a) => {
      const key = secretKey(a, "delete_secret");
      if (state.secretsLocked && Object.prototype.hasOwnProperty.call(state.secrets, key)) refuse(SECRET_LOCKED);
      delete state.secrets[key];
      return null;
    },

    "autostart.is_enabled": () => state.autostart,
    "autostart.enable": () => {
      state.autostart = true;
      return null;
    },
    "autostart.disable": () => {
      state.autostart = false;
      return null;
    },

    "notification.is_permission_granted": () => true,
    "notification.request_permission": () => "granted",
    "notification.permission_state": () => "granted",
    "notification.notify": (a) => {
      state.notifications.push({ title: str(a, "title", "notification.notify"), body: a.body ?? null });
      return null;
    },

    vpn_status: () => state.status,
    vpn_connect: (a) => {
      const config = str(a, "configPath", "vpn_connect");
      str(a, "username", "vpn_connect");
      str(a, "password", "vpn_connect");
      if (connectInside !== null) refuse("VPN connect already in progress.");
      state.lastConfig = config;
      if (state.connectHoldMs > 0) {
        return new Promise((resolve) => {
          const inside = { end: () => {} };
          const timer = setTimeout(() => inside.end(true), state.connectHoldMs);
          inside.end = (goOn) => {
            clearTimeout(timer);
            connectInside = null;
            resolve(goOn ? startConnect(config) : null);
          };
          connectInside = inside;
        });
      }
      return startConnect(config);
    },
    vpn_prefetch_config: (a) => {
      str(a, "configPath", "vpn_prefetch_config");
      return `/tmp/quelmar-vpn-desktop/config-${state.nextSid++}.ovpn`;
    },
    vpn_set_kill_switch: (a) => {
      const args = a.args;
      const enabled = Array.isArray(args) ? args[0] : args && args.enabled;
      if (typeof enabled !== "boolean") refuse("invalid args `enabled` for command `vpn_set_kill_switch`: missing or not a boolean");
      state.killSwitch = enabled;
      return null;
    },
    vpn_kill_switch_enabled: () => state.killSwitch,
    vpn_disconnect: () => {
      state.nextSid++; // a connect still on its way never completes
      // A connect still inside the engine ends promptly, without a tunnel.
      if (connectInside !== null) setTimeout(connectInside.end, state.connectEndsAfterStopMs, false);
      if (state.stopMs > 0)
        return new Promise((resolve) =>
          setTimeout(() => {
            setStatus("disconnected");
            resolve(null);
          }, state.stopMs),
        );
      setStatus("disconnected");
      return null;
    },
    windows_setup_status: () => state.windowsSetup,
    windows_setup_start: () => state.windowsSetup,
    "updater.check": () => {
      if (!state.update) {
        state.liveUpdateRid = null;
        return null;
      }
      const rid = state.nextUpdateRid++;
      state.liveUpdateRid = rid;
      return {
        rid,
        available: true,
        currentVersion: "0.2.2",
        version: state.update.version ?? "",
        date: state.update.date ?? null,
        body: state.update.body ?? null,
      };
    },
    "updater.download_and_install": (a) => {
      if (typeof a.rid !== "number" || a.rid !== state.liveUpdateRid) refuse(`update handle ${a.rid} is no longer valid`);
      state.installed.push(a.rid);
      return null;
    },
    "process.restart": () => {
      setTimeout(() => location.reload(), 0);
      return null;
    },
  };

  function startConnect(config) {
    // As the engine does: the stop before a connect reports "disconnected" first.
    setStatus("disconnected");
    setStatus("connecting");
    emit("vpn-log", `[ui] Connecting using config: ${config}`);
    if (state.connectAfterMs !== null) {
      const sid = state.nextSid++;
      setTimeout(() => {
        if (state.status !== "connecting" || state.nextSid !== sid + 1) return;
        emit("vpn-log", "Initialization Sequence Completed");
        setStatus("connected");
        persist();
      }, state.connectAfterMs);
    }
    return null;
  }

  function answer(cmd, args) {
    if (Object.prototype.hasOwnProperty.call(state.failing, cmd)) refuse(state.failing[cmd]);
    const forKey = `${cmd} ${args.key}`;
    if (typeof args.key === "string" && Object.prototype.hasOwnProperty.call(state.failing, forKey)) refuse(state.failing[forKey]);
    const run = commands[cmd];
    if (!run) refuse(`command ${cmd} not found`);
    return run(args);
  }

  // Answers of held commands, in the order they were asked.
  const heldAnswers = [];

  const qvpn = {
    postMessage(message) {
      const msg = message && typeof message === "object" ? message : {};
      const cmd = msg.cmd;
      const args = msg.args && typeof msg.args === "object" && !Array.isArray(msg.args) ? msg.args : {};
      state.calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
      const refused = (e) => {
        if (!(e instanceof Refusal)) throw e;
        return { ok: false, error: e.text };
      };
      let envelope;
      try {
        envelope = typeof cmd === "string" ? { ok: true, value: answer(cmd, args) } : refuse("malformed command call");
      } catch (e) {
        envelope = refused(e);
      }
      persist();
      // A command the engine holds answers when it is done.
      const done = envelope.ok && envelope.value instanceof Promise
        ? envelope.value.then((value) => (persist(), { ok: true, value }), refused)
        : Promise.resolve(envelope);
      const reply = done.then(
        (env) =>
          new Promise((resolve) =>
            setTimeout(() => {
              flush(); // events sent before this answer reach the page before it
              resolve(JSON.stringify(env));
            }, state.delays[cmd] || 0),
          ),
      );
      if (!state.held.includes(cmd)) return reply;
      return new Promise((resolve) => heldAnswers.push({ cmd, answer: () => reply.then(resolve) }));
    },
  };

  window.webkit = { messageHandlers: { qvpn } };
  window.__qvpnDouble = {
    /** Sends a native event; false when no one listens (the program drops it too). */
    emit,
    /**
     * The engine connects by itself (its rebuild after a network change): a
     * connect the page did not send, inside the engine for `ms` with the last
     * profile source, refusing the page's meanwhile. A stop ends it
     * connectEndsAfterStopMs after its own answer, without a tunnel, and the
     * engine then reports "disconnected"; false when a connect runs already.
     */
    rebuild(ms) {
      if (connectInside !== null) return false;
      const inside = { end: () => {} };
      const timer = setTimeout(() => inside.end(true), ms);
      inside.end = (goOn) => {
        clearTimeout(timer);
        connectInside = null;
        if (goOn) startConnect(state.lastConfig);
        else setStatus("disconnected");
        persist();
      };
      connectInside = inside;
      setStatus("connecting");
      persist();
      return true;
    },
    /** Changes the native state: {secretsUnreachable, secretsLocked, autostart, status, failing, windowsSetup, ...}. */
    set(changes) {
      Object.assign(state, changes);
      persist();
    },
    state: () => JSON.parse(JSON.stringify(state)),
    /** How many answers of the command are being held. */
    heldCount: (cmd) => heldAnswers.filter((h) => h.cmd === cmd).length,
    /** Lets the held answers of the command go, and holds it no longer. */
    release(cmd) {
      state.held = state.held.filter((c) => c !== cmd);
      persist();
      for (const h of heldAnswers.splice(0)) {
        if (h.cmd === cmd) h.answer();
        else heldAnswers.push(h);
      }
    },
    calls: () => JSON.parse(JSON.stringify(state.calls)),
    listening: () => [...new Set(listeners.values())],
    /** How many listeners each event has. */
    listenerCounts() {
      const counts = {};
      for (const e of listeners.values()) counts[e] = (counts[e] || 0) + 1;
      return counts;
    },
    reset() {
      Object.assign(state, fresh());
      persist();
    },
  };
  persist();
})();
