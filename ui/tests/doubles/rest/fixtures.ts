// What the account service double answers when no switch is set: a working
// service with one account, its subscription and a few servers.

export const endpoints = {
  "/logincontroller/login": "POST",
  "/logincontroller/register": "POST",
  "/logincontroller/register/withaccountnumber": "POST",
  "/logincontroller/login/withaccountnumber": "POST",
  "/password/forgot": "POST",
  "/password/verifycode": "POST",
  "/password/updatepassword": "POST",
  "/dashboardcontroller/home": "POST",
  "/vpncontroller/server-list": "GET",
} as const;

export type Endpoint = keyof typeof endpoints;

/** Endpoints that need `Authorization: Bearer <token>`. */
export const tokenEndpoints: readonly Endpoint[] = ["/dashboardcontroller/home", "/vpncontroller/server-list"];

export const account = {
  token: "double-bearer-token",
  device_name: "Linux desktop",
  vpn_auth: { username: "vpn-user-1", password: "vpn-pass-1" },
  account_number: "1234567812345678",
} as const;

export const loginReply = { response_code: 200, response_message: "Login successful", ...account };

export const homeReply = {
  response_code: 200,
  response_message: "OK",
  user: { email: "user@example.com", devices_allowed: 5, devices_used: 1 },
  subscription: { days_remaining: 30, expired: false, expires_at: "2027-06-30T12:00:00Z" },
};

const profile = (name: string) => `https://profiles.example.net/openvpn/${name}.ovpn`;

export const servers = [
  { id: "101", name: "Germany – Berlin", country: "DE", config_url: profile("de-berlin"), protocols: ["udp"] },
  { id: "102", name: "Germany – Frankfurt", country: "DE", config_url: profile("de-frankfurt"), protocols: ["udp", "tcp"] },
  { id: "201", name: "Switzerland – Zurich", country: "CH", config_url: profile("ch-zurich"), protocols: ["udp"] },
  { id: "301", name: "United States – New York", country: "US", config_url: profile("us-newyork"), protocols: ["tcp"] },
  { id: "401", name: "France – Paris", country: "FR", config_url: "", protocols: [] },
];

export const defaultReplies: Record<Endpoint, unknown> = {
  "/logincontroller/login": loginReply,
  "/logincontroller/register": loginReply,
  "/logincontroller/register/withaccountnumber": loginReply,
  "/logincontroller/login/withaccountnumber": loginReply,
  "/password/forgot": { response_code: 200, response_message: "Verification code sent" },
  "/password/verifycode": { response_code: 200, response_message: "Code verified" },
  "/password/updatepassword": { response_code: 200, response_message: "Password updated" },
  "/dashboardcontroller/home": homeReply,
  "/vpncontroller/server-list": servers,
};

export const unauthorizedBody = { response_code: 401, response_message: "Token expired or invalid" };
