// Until the screens arrive this page shows the product name and the status,
// and offers the checks that the desktop tests drive through the real bridge.
import { invoke, listen, type Json } from "./shared/bridge";
import "./style.css";

const statusEl = document.getElementById("status")!;

void listen<string>("vpn-status", (e) => {
  statusEl.textContent = e.payload;
}).catch(() => {});

type Outcome = { ok: true; value: Json } | { ok: false; error: string };

async function call(cmd: string, args: Record<string, unknown>): Promise<Outcome> {
  try {
    return { ok: true, value: await invoke(cmd, args) };
  } catch (e) {
    return { ok: false, error: String(e) };
  }
}

const recorded = new Map<string, Json[]>();
const unlisteners = new Map<string, () => Promise<void>>();

const selfTest = {
  /** Runs each call in turn and reports every outcome. */
  async run(calls: [string, Record<string, unknown>][]): Promise<Outcome[]> {
    const out: Outcome[] = [];
    for (const [cmd, args] of calls) out.push(await call(cmd, args));
    return out;
  },
  /** Starts recording the payloads of one event. */
  async record(event: string): Promise<boolean> {
    recorded.set(event, []);
    unlisteners.set(event, await listen(event, (e) => recorded.get(event)!.push(e.payload)));
    return true;
  },
  /** Waits until `count` payloads of the event were recorded (the caller bounds the wait). */
  async waitFor(event: string, count: number): Promise<Json[]> {
    for (;;) {
      const got = recorded.get(event) ?? [];
      if (got.length >= count) return got;
      await new Promise((r) => setTimeout(r, 5));
    }
  },
  async stopRecording(event: string): Promise<Json[]> {
    const got = recorded.get(event) ?? [];
    await unlisteners.get(event)?.();
    unlisteners.delete(event);
    recorded.delete(event);
    return got;
  },
  /** Round trips of one command, in milliseconds. */
  async roundTrips(cmd: string, n: number): Promise<number[]> {
    const times: number[] = [];
    for (let i = 0; i < n; i++) {
      const t0 = performance.now();
      await invoke(cmd);
      times.push(performance.now() - t0);
    }
    return times;
  },
  secure: () => window.isSecureContext,
  origin: () => location.origin,
};

(window as unknown as { qvpnSelfTest: typeof selfTest }).qvpnSelfTest = selfTest;
// First paint marker for the start-up benchmark.
requestAnimationFrame(() => document.documentElement.setAttribute("data-painted", "1"));
