export { SubscriptionProvider, useSubscription, type SubscriptionState } from "./SubscriptionProvider";
export { maybeNotifySubscriptionReminder } from "./reminders";
export { isSubscriptionExpired, reminderCycleKey, reminderStage } from "./rules";
