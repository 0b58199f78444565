import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createNotificationPolicy } from "./policy";
import { notices, REBUILDING_LINE, RECONNECT_FAILED_LINE } from "./texts";

const T0 = 1_700_000_000_000;
const LOST = notices.lost.title;
const WAITING = notices.waiting.title;
const RESTORED = notices.restored.title;
const FAILED = notices.failed.title;

// A scenario is a list of steps at times since the start; each step names the
// titles it must send (the give-up timer's own notices are checked per step too).
type Step = [atMs: number, action: string, sends: string[]];

function run(steps: Step[]) {
  const sent: string[] = [];
  const p = createNotificationPolicy(async (title) => void sent.push(title), () => {});
  return (async () => {
    for (const [at, action, want] of steps) {
      const before = sent.length;
      await vi.advanceTimersByTimeAsync(T0 + at - Date.now());
      const op = action.split(" ")[0];
      if (op === "status") await p.notifyStatusChange(action.slice("status ".length));
      else if (op === "log") await p.notifyLogLine(action.slice("log ".length));
      else if (op === "suppress") p.suppressLossNotices();
      else if (op !== "wait") throw new Error(`unknown step ${action}`);
      expect(sent.slice(before), `at ${at} ms: ${action}`).toEqual(want);
    }
  })();
}

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("status and log rules", () => {
  const scenarios: [string, Step[]][] = [
    [
      "waiting for the network, then a rebuild that succeeds",
      [
        [0, "status connected", []],
        [1_000, "status waiting_network", [WAITING]],
        [10_000, "status connecting", []],
        [20_000, "status connected", [RESTORED]],
        [200_000, "wait", []], // the timer was cancelled by the restore
      ],
    ],
    [
      "a disconnect the user asked for is no loss, within 4 s",
      [
        [0, "status connected", []],
        [100, "suppress", []],
        [4_099, "status disconnected", []],
      ],
    ],
    [
      "the suppression ends exactly 4 s later",
      [
        [0, "status connected", []],
        [100, "suppress", []],
        [4_100, "status disconnected", [LOST]],
      ],
    ],
    [
      "the rebuilding line and a waiting status within 5 s share one throttle",
      [
        [0, "status connected", []],
        [1_000, `log ${REBUILDING_LINE}`, [LOST]],
        [5_000, "status waiting_network", []],
      ],
    ],
    [
      "the throttle is strict: 5,000 ms later is still too soon, 5,001 ms is not",
      [
        [0, "status connected", []],
        [10_000, "status disconnected", [LOST]],
        [12_000, "status connected", [RESTORED]],
        [15_000, "status disconnected", []],
        [15_001, "status connected", []],
        [15_001, "status disconnected", [LOST]],
      ],
    ],
    [
      "the give-up timer fires 95 s after it was last armed, re-armed by every connecting",
      [
        [0, "status connected", []],
        [1_000, "status disconnected", [LOST]], // armed: would fire at 96,000
        [50_000, "status connecting", []], // re-armed: fires at 145,000
        [96_000, "wait", []],
        [144_999, "wait", []],
        [145_000, "wait", [FAILED]],
        [145_001, "status connected", []], // no longer recovering
      ],
    ],
    [
      "no timer runs while the engine waits for the network",
      [
        [0, "status connected", []],
        [1_000, "status waiting_network", [WAITING]],
        [500_000, "wait", []],
        [500_001, "status connected", [RESTORED]],
      ],
    ],
    [
      "a lost report while waiting arms the timer",
      [
        [0, "status connected", []],
        [1_000, "status waiting_network", [WAITING]],
        [10_000, `log ${REBUILDING_LINE}`, [LOST]],
        [104_999, "wait", []],
        [105_000, "wait", [FAILED]],
      ],
    ],
    [
      "an error while idle says nothing; while recovering it is the failure",
      [
        [0, "status error: no route", []],
        [1_000, "status connected", []],
        [2_000, "status disconnected", [LOST]],
        [3_000, "status error: AUTH_FAILED", [FAILED]],
        [4_000, "status disconnected", []],
      ],
    ],
    [
      "a failed-attempt line while idle does nothing; while recovering it is the failure",
      [
        [0, `log ${RECONNECT_FAILED_LINE} timeout`, []],
        [1_000, `log ${REBUILDING_LINE}`, [LOST]],
        [2_000, `log something else`, []],
        [3_000, `log ${RECONNECT_FAILED_LINE} timeout`, [FAILED]],
        [4_000, `log ${RECONNECT_FAILED_LINE} timeout`, []],
      ],
    ],
    [
      "the rebuilding line counts whatever the suppression",
      [
        [0, "suppress", []],
        [1_000, `log ${REBUILDING_LINE}`, [LOST]],
      ],
    ],
    [
      "first match only: a connecting after connected is a loss, not just a re-arm",
      [
        [0, "status connected", []],
        [1_000, "status connecting", [LOST]],
        [2_000, "status connecting", []],
        [97_000, "wait", [FAILED]],
      ],
    ],
    [
      "while suppressed, a connecting after connected does nothing when idle",
      [
        [0, "status connected", []],
        [500, "suppress", []],
        [1_000, "status connecting", []],
        [2_000, "status connected", []],
        [200_000, "wait", []],
      ],
    ],
    [
      "a failure stamp within 5 s is not repeated",
      [
        [0, "status connected", []],
        [1_000, "status disconnected", [LOST]],
        [2_000, "status error: x", [FAILED]],
        [3_000, `log ${REBUILDING_LINE}`, []],
        [4_000, "status error: y", []],
        [10_000, `log ${REBUILDING_LINE}`, [LOST]],
        [16_000, "status error: z", [FAILED]],
      ],
    ],
    [
      "the empty log line does nothing",
      [[0, "log ", []]],
    ],
  ];
  it.each(scenarios)("%s", (_, steps) => run(steps));
});

describe("notifyOnce and notifyConnectedTo", () => {
  it.each([
    [3_999, 1],
    [4_000, 2],
  ])("two identical notices %i ms apart send %i", async (gap, count) => {
    const sent: string[] = [];
    const p = createNotificationPolicy(async (t, b) => void sent.push(`${t}::${b}`), () => {});
    await p.notifyOnce("Quelmar VPN", "VPN disconnected.");
    await p.notifyOnce("Quelmar VPN", "Connecting to your selected server...");
    vi.advanceTimersByTime(gap);
    await p.notifyOnce("Quelmar VPN", "VPN disconnected.");
    expect(sent.filter((s) => s === "Quelmar VPN::VPN disconnected.")).toHaveLength(count);
  });

  it.each([
    ["  Germany – Berlin ", "Connected to Germany – Berlin."],
    ["", "Connected to your selected server."],
    ["   ", "Connected to your selected server."],
  ])("connected to %j says %j", async (name, body) => {
    const sent: string[] = [];
    const p = createNotificationPolicy(async (t, b) => void sent.push(`${t}::${b}`), () => {});
    await p.notifyConnectedTo(name);
    expect(sent).toEqual([`Quelmar VPN::${body}`]);
  });

  it.each([
    [4_999, 1],
    [5_000, 2],
  ])("connected-to notices %i ms apart send %i", async (gap, count) => {
    const sent: string[] = [];
    const p = createNotificationPolicy(async (t) => void sent.push(t), () => {});
    await p.notifyConnectedTo("A");
    vi.advanceTimersByTime(gap);
    await p.notifyConnectedTo("B");
    expect(sent).toHaveLength(count);
  });
});

describe("sending", () => {
  it("a failed send rejects the calling operation", async () => {
    const p = createNotificationPolicy(async () => {
      throw "the notification service is not running";
    }, () => {});
    await p.notifyStatusChange("connected");
    await expect(p.notifyStatusChange("disconnected")).rejects.toBe("the notification service is not running");
    await expect(p.notifyOnce("a", "b")).rejects.toBe("the notification service is not running");
  });

  it("the give-up notice's failed send is reported, not thrown", async () => {
    const failed = vi.fn();
    const p = createNotificationPolicy(async (t) => {
      if (t === FAILED) throw "down";
    }, failed);
    await p.notifyStatusChange("connected");
    await p.notifyStatusChange("disconnected");
    await vi.advanceTimersByTimeAsync(95_000);
    expect(failed).toHaveBeenCalledWith("down");
  });

  it("the state changes before the send is awaited", async () => {
    const sent: string[] = [];
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const p = createNotificationPolicy(async (t) => {
      await gate;
      sent.push(t);
    }, () => {});
    await p.notifyStatusChange("connected");
    const a = p.notifyStatusChange("disconnected");
    const b = p.notifyStatusChange("connected"); // sees `recovering` set by the first
    release();
    await Promise.all([a, b]);
    expect(sent).toEqual([LOST, RESTORED]);
  });
});
