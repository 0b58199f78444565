// The page's notification policy, sending through the program's add-on.
import { notify } from "./notify";
import { createNotificationPolicy } from "./policy";

const policy = createNotificationPolicy(notify, (e) => console.error("VPN status notification failed:", e));

export const { notifyOnce, notifyStatusChange, notifyLogLine, notifyConnectedTo, suppressLossNotices } = policy;
export { ensureNotificationPermission, notify } from "./notify";
export { notificationsEnabled, setNotificationsEnabled } from "./setting";
export {
  createNotificationPolicy,
  duplicateWindowMs,
  lossSuppressionMs,
  noticeThrottleMs,
  reconnectGiveUpMs,
  type NotificationPolicy,
} from "./policy";
export { notices, connectedToNotice } from "./texts";
