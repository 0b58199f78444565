// Every key this layer reads or writes, by place. Keys of other concerns that
// share browser storage are listed too so that no key is ever used twice.
import type { SecretKey } from "../bridge";

/** The store add-on's file, in the application's data directory. */
export const STORE_FILE = ".quelmar-vpn.dat";

/** Members of the store file. */
export const storeKeys = {
  deviceName: "device_name",
  autoConnect: "auto_connect",
  selectedServer: "selected_server",
} as const;

/** The four sign-in secrets; the store file may still hold them from an earlier release. */
export const secretKeys = {
  bearerToken: "bearer_token",
  accountNumber: "account_number",
  vpnUsername: "quelmar_vpn_username",
  vpnPassword: "quelmar_vpn_password",
} as const satisfies Record<string, SecretKey>;

/** Browser-storage keys of this layer. */
export const localKeys = {
  deviceName: "quelmar_vpn_device_name",
  autoConnect: "quelmar_vpn_auto_connect",
  selectedServer: "quelmar_vpn_selected_server_v1",
  selectedServerName: "quelmar_vpn_selected_server_name",
  selectedServerConfigUrl: "quelmar_vpn_selected_server_config_url",
  selectedServerId: "vpn_selected_server_id",
  homeCache: "quelmar_vpn_home_cache_v1",
} as const;

/**
 * Where an earlier release left each secret in browser storage. Never written;
 * a value found there is moved into the secret store.
 */
export const legacyLocalSecretKeys: Record<SecretKey, string> = {
  bearer_token: "quelmar_vpn_bearer_token",
  account_number: "quelmar_vpn_account_number",
  quelmar_vpn_username: "quelmar_vpn_username",
  quelmar_vpn_password: "quelmar_vpn_password",
};

/** Browser-storage keys owned by other concerns. */
export const otherLocalKeys = {
  subscriptionReminderPrefix: "quelmar.subscription.reminder",
  notificationsEnabled: "quelmar.notifications.enabled",
  serversCache: "quelmar_vpn_servers_cache_v1",
  manualDisabled: "vpn_manual_disabled",
  hasConnectedOnce: "vpn_has_connected_once",
  passwordResetEmail: "password_reset_email",
  passwordResetCode: "password_reset_code",
} as const;

/** Page events sent by this layer (plain events, no payload). */
export const AUTH_CHANGED_EVENT = "quelmar:auth-changed";
export const SELECTED_SERVER_EVENT = "quelmar:selected-server";
