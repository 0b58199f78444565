// Which tunnel notices go out, and when. It follows the engine's status texts
// and two of its log lines, tells a lost connection from the engine's own
// recovery and its end, and keeps the result calm: one notice per kind at most
// every 5 s, identical notices dropped within 4 s, losses the user caused
// ignored, and a give-up notice when recovery outlasts 95 s.
//
// Every operation changes the state synchronously before it waits for the
// permission or the send, so notices that arrive together see each other's
// effects in arrival order. A throttled notice takes its time stamp when it is
// due, whether or not it is then shown.
import { connectedToNotice, notices, REBUILDING_LINE, RECONNECT_FAILED_LINE, type Notice } from "./texts";

export const noticeThrottleMs = 5_000;
export const duplicateWindowMs = 4_000;
export const reconnectGiveUpMs = 95_000;
export const lossSuppressionMs = 4_000;

type Send = (title: string, body: string) => Promise<void>;
type Stamp = "lost" | "restored" | "failed";

export function createNotificationPolicy(send: Send, onTimerSendFailed: (e: unknown) => void) {
  let recovering = false;
  let lastStatus: string | null = null;
  const lastNoticeAt: Record<Stamp, number> = { lost: 0, restored: 0, failed: 0 };
  let lastConnectedNoticeAt = 0;
  let suppressUntil = 0;
  let giveUpTimer: ReturnType<typeof setTimeout> | null = null;
  const recentNotices = new Map<string, number>();

  const nothing = Promise.resolve();
  const show = (n: Notice) => send(n.title, n.body);

  /** Stamps and sends when more than the throttle has passed since the kind's last due notice. */
  function throttled(stamp: Stamp, n: Notice): Promise<void> {
    const now = Date.now();
    if (now - lastNoticeAt[stamp] <= noticeThrottleMs) return nothing;
    lastNoticeAt[stamp] = now;
    return show(n);
  }

  function cancelGiveUp(): void {
    if (giveUpTimer !== null) clearTimeout(giveUpTimer);
    giveUpTimer = null;
  }

  function armGiveUp(): void {
    cancelGiveUp();
    giveUpTimer = setTimeout(() => {
      giveUpTimer = null;
      if (!recovering) return;
      recovering = false;
      throttled("failed", notices.failed).catch(onTimerSendFailed);
    }, reconnectGiveUpMs);
  }

  function lost(): Promise<void> {
    recovering = true;
    armGiveUp();
    return throttled("lost", notices.lost);
  }

  function ended(stamp: "restored" | "failed"): Promise<void> {
    recovering = false;
    cancelGiveUp();
    return throttled(stamp, notices[stamp]);
  }

  return {
    /** As `send`, unless the same title and body were accepted less than 4 s ago. */
    notifyOnce(title: string, body: string): Promise<void> {
      const key = `${title}::${body}`;
      const now = Date.now();
      if (now - (recentNotices.get(key) ?? 0) < duplicateWindowMs) return nothing;
      recentNotices.set(key, now);
      return send(title, body);
    },

    /** Follows one `vpn-status` text; the first matching rule applies, and only it. */
    notifyStatusChange(status: string): Promise<void> {
      const prev = lastStatus;
      lastStatus = status;
      const suppressed = Date.now() < suppressUntil;
      if (!suppressed && prev === "connected" && status === "waiting_network") {
        // No give-up timer while the engine waits for the network.
        recovering = true;
        cancelGiveUp();
        return throttled("lost", notices.waiting);
      }
      if (!suppressed && prev === "connected" && (status === "disconnected" || status === "connecting")) return lost();
      if (recovering && status === "connecting") {
        armGiveUp();
        return nothing;
      }
      if (recovering && status === "connected") return ended("restored");
      if (recovering && status.startsWith("error:")) return ended("failed");
      return nothing;
    },

    /** Follows one `vpn-log` line. */
    notifyLogLine(line: string): Promise<void> {
      if (line === "") return nothing;
      if (line.includes(REBUILDING_LINE)) return lost();
      if (recovering && line.includes(RECONNECT_FAILED_LINE)) return ended("failed");
      return nothing;
    },

    /** The connected-to notice, at most once per 5 s. */
    notifyConnectedTo(serverName: string): Promise<void> {
      const now = Date.now();
      if (now - lastConnectedNoticeAt < noticeThrottleMs) return nothing;
      lastConnectedNoticeAt = now;
      return show(connectedToNotice(serverName ?? ""));
    },

    /** Called right before a disconnect the user asked for. */
    suppressLossNotices(): void {
      suppressUntil = Date.now() + lossSuppressionMs;
      recovering = false;
      cancelGiveUp();
    },
  };
}

export type NotificationPolicy = ReturnType<typeof createNotificationPolicy>;
