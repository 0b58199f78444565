// The account service's replies as the page reads them.

/** The frame of every account reply; `response_code` 200 means success. */
export interface ApiReply {
  response_code: number;
  response_message?: string;
  [field: string]: unknown;
}

export interface VpnAuth {
  username: string;
  password: string;
}

/** The reply of the four sign-in and registration calls; the fields beyond the frame come with success. */
export interface LoginReply extends ApiReply {
  token?: string;
  device_name?: string;
  vpn_auth?: VpnAuth;
  account_number?: string;
}

export interface SubscriptionInfo {
  days_remaining?: number | string | null;
  expired?: boolean;
  expires_at?: string;
  [field: string]: unknown;
}

export interface HomeData extends ApiReply {
  user?: Record<string, unknown>;
  subscription?: SubscriptionInfo;
}

export interface ServerEntry {
  readonly id: string;
  /** Country, " – " (an en dash between blanks), city. */
  readonly name: string;
  /** Two-letter country code. */
  readonly country: string;
  /** The server's profile URL; an entry without one cannot be chosen. */
  readonly config_url: string;
  readonly protocols?: unknown;
  readonly [field: string]: unknown;
}

/** What every account call gives when its request cannot be made or its reply is not JSON. */
export const serviceUnavailableReply: Readonly<ApiReply> = Object.freeze({
  response_code: 500,
  response_message: "Service unavailable, try again",
});
