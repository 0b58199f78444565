/// <reference types="node" />
// A stand-in for the provider's account service: node http on 127.0.0.1, one
// switch per endpoint to make it misbehave, and a log of every request. It
// answers CORS preflights as a public API does, since the page's origin
// (qvpn://app) is not the service's.
import http from "node:http";
import type { AddressInfo, Socket } from "node:net";
import { defaultReplies, endpoints, tokenEndpoints, unauthorizedBody, type Endpoint } from "./fixtures";

export { account, defaultReplies, endpoints, homeReply, loginReply, servers, type Endpoint } from "./fixtures";

export const API_PATH = "/api/v1";

export type Reply =
  /** A JSON body under a status (200 unless given). */
  | { kind: "json"; status?: number; body: unknown }
  /** An HTML page, as a proxy or a load balancer sends. */
  | { kind: "html"; status?: number; body?: string }
  /** The JSON text null. */
  | { kind: "null"; status?: number }
  /** The connection is closed without a reply. */
  | { kind: "drop" }
  /** The token is rejected, as the HTTP status or only as `response_code` under 200. */
  | { kind: "unauthorized"; via: "status" | "response_code" };

/**
 * A reply, optionally held back first (also before a drop): for a time, or,
 * with `held`, until the test releases the endpoint.
 */
export type Behaviour = Reply & { delayMs?: number; held?: boolean };

export interface LoggedRequest {
  method: string;
  /** The path below the API base, such as "/logincontroller/login". */
  path: string;
  headers: http.IncomingHttpHeaders;
  /** The decoded JSON body, the raw text when it is not JSON, or undefined when empty. */
  body: unknown;
  at: number;
}

export interface RestDouble {
  /** The base URL the client is given: "http://127.0.0.1:<port>/api/v1". */
  url: string;
  port: number;
  /** Sets an endpoint's behaviour; null restores the working default. */
  setSwitch(endpoint: Endpoint, behaviour: Behaviour | null): void;
  /** How many requests of the endpoint are held. */
  heldCount(endpoint: Endpoint): number;
  /** Sends the replies of the endpoint's held requests, in their order; later requests follow the switch of their time. */
  release(endpoint: Endpoint): void;
  /** Every request in arrival order, preflights included. */
  readonly log: readonly LoggedRequest[];
  clearLog(): void;
  /** All switches back to their defaults and an empty log. */
  reset(): void;
  close(): Promise<void>;
}

const CORS = {
  "Access-Control-Allow-Origin": "*",
  "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
  // A wildcard would not cover Authorization, so the headers are named.
  "Access-Control-Allow-Headers": "Content-Type, Authorization",
  "Access-Control-Max-Age": "600",
};

function send(res: http.ServerResponse, status: number, type: string, text: string): void {
  res.writeHead(status, { ...CORS, "Content-Type": type, "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

function sendJson(res: http.ServerResponse, status: number, body: unknown): void {
  send(res, status, "application/json", JSON.stringify(body));
}

function decode(text: string): unknown {
  if (text === "") return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

export async function start(port = 0): Promise<RestDouble> {
  const switches = new Map<Endpoint, Behaviour>();
  const log: LoggedRequest[] = [];
  const sockets = new Set<Socket>();
  const timers = new Set<ReturnType<typeof setTimeout>>();
  const held: { endpoint: Endpoint; act: () => void }[] = [];

  function reply(req: http.IncomingMessage, res: http.ServerResponse, endpoint: Endpoint): void {
    const b = switches.get(endpoint);
    const act = () => {
      if (!b) {
        const auth = req.headers.authorization ?? "";
        if (tokenEndpoints.includes(endpoint) && !/^Bearer \S+/.test(auth)) return sendJson(res, 401, unauthorizedBody);
        return sendJson(res, 200, defaultReplies[endpoint]);
      }
      switch (b.kind) {
        case "json":
          return sendJson(res, b.status ?? 200, b.body);
        case "html":
          return send(res, b.status ?? 502, "text/html", b.body ?? "<html><body><h1>502 Bad Gateway</h1></body></html>");
        case "null":
          return send(res, b.status ?? 200, "application/json", "null");
        case "drop":
          req.socket.destroy();
          return;
        case "unauthorized":
          return sendJson(res, b.via === "status" ? 401 : 200, unauthorizedBody);
      }
    };
    if (b?.held) {
      held.push({ endpoint, act });
      return;
    }
    if (!b?.delayMs) return act();
    const t = setTimeout(() => {
      timers.delete(t);
      act();
    }, b.delayMs);
    timers.add(t);
  }

  const server = http.createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on("data", (c: Buffer) => chunks.push(c));
    req.on("end", () => {
      const url = new URL(req.url ?? "/", "http://127.0.0.1");
      const path = url.pathname.startsWith(API_PATH) ? url.pathname.slice(API_PATH.length) : url.pathname;
      const method = req.method ?? "GET";
      log.push({ method, path, headers: req.headers, body: decode(Buffer.concat(chunks).toString("utf8")), at: Date.now() });
      if (method === "OPTIONS") {
        res.writeHead(204, CORS);
        return res.end();
      }
      if (!url.pathname.startsWith(API_PATH + "/") || !(path in endpoints)) {
        return sendJson(res, 404, { response_code: 404, response_message: "Not found" });
      }
      const endpoint = path as Endpoint;
      if (method !== endpoints[endpoint]) {
        return sendJson(res, 405, { response_code: 405, response_message: "Method not allowed" });
      }
      reply(req, res, endpoint);
    });
  });
  server.on("connection", (s) => {
    sockets.add(s);
    s.on("close", () => sockets.delete(s));
  });
  await new Promise<void>((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => resolve());
  });
  const bound = (server.address() as AddressInfo).port;

  return {
    url: `http://127.0.0.1:${bound}${API_PATH}`,
    port: bound,
    setSwitch(endpoint, behaviour) {
      if (!(endpoint in endpoints)) throw new Error(`no such endpoint: ${endpoint}`);
      if (behaviour) switches.set(endpoint, behaviour);
      else switches.delete(endpoint);
    },
    heldCount: (endpoint) => held.filter((h) => h.endpoint === endpoint).length,
    release(endpoint) {
      for (const h of held.splice(0)) {
        if (h.endpoint === endpoint) h.act();
        else held.push(h);
      }
    },
    log,
    clearLog() {
      log.length = 0;
    },
    reset() {
      switches.clear();
      log.length = 0;
      held.length = 0;
    },
    close() {
      for (const t of timers) clearTimeout(t);
      timers.clear();
      for (const s of sockets) s.destroy();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
