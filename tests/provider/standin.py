#!/usr/bin/env python3
"""The provider's side of the world, for the demonstration and the end-to-end
tests: the account service under /api/v1 and the profile host under /openvpn/,
on one HTTP listener.

  standin.py serve --listen HOST:PORT --state FILE --servers FILE --profiles DIR
                   --control SOCKET [--profile-base URL]
                   [--update-listen HOST:PORT --update-cert PEM --update-key PEM
                    --update-version VERSION --update-release FILE --update-signature FILE]
  standin.py ctl SOCKET COMMAND...

Accounts live in memory and are written to the state file (secrets only as
hashes) after every change, so that the OpenVPN servers' login check
(verify_login.py) sees them. The page's origin is not the service's, so every
answer carries the CORS headers of a public API.

Control commands (one line over the control socket, answered with one JSON
line): accounts; new (an account as one-click registration makes it, its
number answered); days ACCOUNT N; revoke ACCOUNT; codes; fail ENDPOINT STATUS
[COUNT]; fail ENDPOINT off; update [on|off]. ACCOUNT is an account number or
an e-mail address; ENDPOINT is a path below /api/v1 or "*".

With the --update options, the update host of standin_update.py serves a
signed release over HTTPS on a listener of its own.
"""
import argparse
import datetime
import hashlib
import hmac
import http.server
import json
import math
import os
import re
import secrets
import socket
import socketserver
import sys
import threading
import time

import standin_update

API = "/api/v1"
ENDPOINTS = {
    "/logincontroller/login": "POST",
    "/logincontroller/register": "POST",
    "/logincontroller/register/withaccountnumber": "POST",
    "/logincontroller/login/withaccountnumber": "POST",
    "/password/forgot": "POST",
    "/password/verifycode": "POST",
    "/password/updatepassword": "POST",
    "/dashboardcontroller/home": "POST",
    "/vpncontroller/server-list": "GET",
}
CORS = {
    "Access-Control-Allow-Origin": "*",
    "Access-Control-Allow-Methods": "GET, POST, OPTIONS",
    # A wildcard does not cover Authorization: the headers are named.
    "Access-Control-Allow-Headers": "Content-Type, Authorization",
    "Access-Control-Max-Age": "600",
}
DAY = 86400
NEW_ACCOUNT_DAYS = 30
CODE_LIFETIME = 600          # a reset code is good for 10 minutes
SENDS_PER_MINUTE = 3         # reset codes per address per minute
WRONG_CODES_ALLOWED = 5      # wrong codes per address before a pause
MIN_PASSWORD = 8
EMAIL_RE = re.compile(r"^[^@\s]+@[^@\s]+\.[^@\s]+$")
PROFILE_RE = re.compile(r"^/openvpn/([a-z0-9][a-z0-9-]*\.ovpn)$")
UNAUTHORIZED = (401, "Token expired or invalid")
FORCED_TEXT = {401: UNAUTHORIZED[1], 402: "Payment required: the subscription has expired"}


LOG_LOCK = threading.Lock()


def log(text):
    """One line of the output, written whole: the request threads log at the
    same time, and the world's readers of this output match whole lines."""
    with LOG_LOCK:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


def sha256(text):
    return hashlib.sha256(text.encode()).hexdigest()


def hash_password(password, salt=None):
    salt = salt or secrets.token_hex(16)
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), bytes.fromhex(salt), 100_000).hex()
    return f"{salt}:{digest}"


def password_matches(password, stored):
    if not stored:
        return False
    salt, _ = stored.split(":", 1)
    return hmac.compare_digest(hash_password(password, salt), stored)


def reply(code, message, **fields):
    return {"response_code": code, "response_message": message, **fields}


class World:
    """Accounts, tokens, reset codes and forced failures, behind one lock."""

    def __init__(self, state_file, servers, profile_base):
        self.lock = threading.Lock()
        self.state_file = state_file
        self.servers = servers
        self.profile_base = profile_base.rstrip("/")
        self.accounts = []         # dicts, see new_account
        self.tokens = {}           # token -> account id
        self.resets = {}           # e-mail -> {code, issued, verified, used}
        self.sends = {}            # e-mail -> times of the recent code sends
        self.wrong = {}            # e-mail -> times of the recent wrong codes
        self.forced = {}           # endpoint or "*" -> [status, count or None]
        self.updates = None        # the update host, when one is served
        self.save()

    # ---- storage

    def save(self):
        data = {"accounts": [{k: a[k] for k in ("account_number", "email", "vpn_username",
                                                "vpn_password_sha256", "expires_at")}
                             for a in self.accounts]}
        tmp = self.state_file + ".tmp"
        fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(data, f)
        os.replace(tmp, self.state_file)

    def fresh_account_number(self):
        taken = {a["account_number"] for a in self.accounts}
        while True:
            n = str(secrets.randbelow(9 * 10**15) + 10**15)
            if n not in taken:
                return n

    def new_account(self, email=None, password=None):
        # The OpenVPN password stays in memory only; the state file, which the
        # servers' login check reads, holds its hash.
        vpn_password = secrets.token_urlsafe(18)
        a = {
            "id": len(self.accounts) + 1,
            "email": email,
            "password": hash_password(password) if password is not None else None,
            "account_number": self.fresh_account_number(),
            "vpn_username": "qv" + secrets.token_hex(6),
            "vpn_password": vpn_password,
            "vpn_password_sha256": sha256(vpn_password),
            "expires_at": int(time.time()) + NEW_ACCOUNT_DAYS * DAY,
            "devices": 0,
        }
        self.accounts.append(a)
        self.save()
        return a

    def find(self, key):
        """The account of this number or e-mail address, as sent: a real
        service may well not forgive white space, so the page must send the
        number without its groups' blanks. E-mail addresses compare without
        regard to case."""
        if not isinstance(key, str) or not key:
            return None
        for a in self.accounts:
            if a["account_number"] == key or (a["email"] and a["email"].lower() == key.lower()):
                return a
        return None

    def by_token(self, header):
        m = re.match(r"^Bearer (\S+)$", header or "")
        if not m:
            return None
        aid = self.tokens.get(m.group(1))
        return next((a for a in self.accounts if a["id"] == aid), None)

    def login_reply(self, a, message):
        token = secrets.token_urlsafe(32)
        self.tokens[token] = a["id"]
        a["devices"] += 1
        return reply(200, message, token=token, device_name=f"Linux desktop {a['devices']}",
                     vpn_auth={"username": a["vpn_username"], "password": a["vpn_password"]},
                     account_number=a["account_number"])

    @staticmethod
    def days_left(a):
        return math.ceil((a["expires_at"] - time.time()) / DAY)

    # ---- forced failures

    def take_forced(self, endpoint):
        for key in (endpoint, "*"):
            f = self.forced.get(key)
            if not f:
                continue
            status, count = f
            if count is not None:
                f[1] -= 1
                if f[1] <= 0:
                    del self.forced[key]
            return status
        return None

    # ---- the endpoints: (HTTP status, body)

    def handle(self, endpoint, body, auth):
        with self.lock:
            status = self.take_forced(endpoint)
            if status is not None:
                return status, reply(status, FORCED_TEXT.get(status, "Forced failure"))
            return getattr(self, "ep_" + endpoint.strip("/").replace("/", "_").replace("-", "_"))(body, auth)

    def ep_logincontroller_register(self, body, _):
        email, password = body.get("username"), body.get("password")
        if not isinstance(email, str) or not EMAIL_RE.match(email) or not isinstance(password, str) or not password:
            return 400, reply(400, "Enter a valid e-mail address and a password")
        if self.find(email):
            return 409, reply(409, "An account with this e-mail address already exists")
        a = self.new_account(email, password)
        log(f"== registered {email} (account number {a['account_number']})")
        return 200, self.login_reply(a, "Registration successful")

    def ep_logincontroller_login(self, body, _):
        email, password = body.get("username"), body.get("password")
        a = self.find(email) if isinstance(email, str) and "@" in email else None
        if not a or not isinstance(password, str) or not password_matches(password, a["password"]):
            return 401, reply(401, "Wrong e-mail address or password")
        return 200, self.login_reply(a, "Login successful")

    def ep_logincontroller_register_withaccountnumber(self, _body, _):
        a = self.new_account()
        log(f"== one-click registration: account number {a['account_number']}")
        return 200, self.login_reply(a, "Registration successful")

    def ep_logincontroller_login_withaccountnumber(self, body, _):
        number = body.get("account_number")
        a = self.find(number)
        if not a or "@" in number:
            return 401, reply(401, "No account with this account number")
        return 200, self.login_reply(a, "Login successful")

    @staticmethod
    def recent(times, window):
        now = time.time()
        times[:] = [t for t in times if now - t < window]
        return times

    def wait_text(self, times, window):
        wait = max(1, math.ceil(window - (time.time() - times[0])))
        return f"Too many attempts. Try again in {wait} seconds"

    def ep_password_forgot(self, body, _):
        email = body.get("email")
        if not isinstance(email, str) or not EMAIL_RE.match(email):
            return 400, reply(400, "Invalid email address")
        a = self.find(email)
        if not a or not a["email"]:
            return 404, reply(404, "User not found")
        sends = self.recent(self.sends.setdefault(a["email"], []), 60)
        if len(sends) >= SENDS_PER_MINUTE:
            return 429, reply(429, self.wait_text(sends, 60))
        sends.append(time.time())
        code = f"{secrets.randbelow(10**8):08d}"
        self.resets[a["email"]] = {"code": code, "issued": time.time(), "verified": False, "used": False}
        log(f"== password reset code for {a['email']}: {code}")
        return 200, reply(200, "Verification code sent")

    def check_code(self, email, code):
        """None when the code may be used, else the (status, body) refusing it."""
        a = self.find(email) if isinstance(email, str) else None
        r = self.resets.get(a["email"]) if a and a["email"] else None
        # Compared as bytes: compare_digest refuses a text that is not ASCII,
        # and such a code is just another wrong one.
        if not r or not isinstance(code, str) or not hmac.compare_digest(code.encode(), r["code"].encode()):
            return None, r
        return a, r

    def ep_password_verifycode(self, body, _):
        email = body.get("email")
        key = email.lower() if isinstance(email, str) else ""
        wrong = self.recent(self.wrong.setdefault(key, []), 60)
        if len(wrong) >= WRONG_CODES_ALLOWED:
            return 429, reply(429, self.wait_text(wrong, 60))
        a, r = self.check_code(email, body.get("confirmation_code"))
        if not a:
            wrong.append(time.time())
            return 400, reply(400, "Invalid code")
        if r["used"]:
            return 402, reply(402, "Code already used")
        if time.time() - r["issued"] > CODE_LIFETIME:
            return 401, reply(401, "Code expired")
        r["verified"] = True
        return 200, reply(200, "Code verified")

    def ep_password_updatepassword(self, body, _):
        a, r = self.check_code(body.get("email"), body.get("confirmation_code"))
        if not a or not r["verified"] or r["used"]:
            return 400, reply(400, "Invalid or expired code")
        if time.time() - r["issued"] > CODE_LIFETIME:
            return 401, reply(401, "Code expired")
        new = body.get("new_password")
        if not isinstance(new, str) or len(new) < MIN_PASSWORD:
            return 399, reply(399, f"Password must be at least {MIN_PASSWORD} characters")
        a["password"] = hash_password(new)
        r["used"] = True
        log(f"== password changed for {a['email']}")
        return 200, reply(200, "Password updated")

    def ep_dashboardcontroller_home(self, _body, auth):
        a = self.by_token(auth)
        if not a:
            return 401, reply(*UNAUTHORIZED)
        days = self.days_left(a)
        expires = datetime.datetime.fromtimestamp(a["expires_at"], datetime.timezone.utc)
        return 200, reply(200, "OK",
                          user={"email": a["email"], "account_number": a["account_number"],
                                "devices_allowed": 5, "devices_used": min(a["devices"], 5)},
                          subscription={"days_remaining": days, "expired": days <= 0,
                                        "expires_at": expires.strftime("%Y-%m-%dT%H:%M:%SZ")})

    def ep_vpncontroller_server_list(self, _body, auth):
        if not self.by_token(auth):
            return 401, reply(*UNAUTHORIZED)
        return 200, [{"id": s["id"], "name": s["name"], "country": s["country"],
                      "config_url": f"{self.profile_base}/openvpn/{s['file']}" if s.get("file") else "",
                      "protocols": s.get("protocols", ["udp"])} for s in self.servers]

    # ---- control

    def control(self, words):
        cmd, args = (words[0], words[1:]) if words else ("", [])
        if cmd == "update":
            if not self.updates:
                return {"ok": False, "error": "no update host in this world"}
            return self.updates.control(args)
        with self.lock:
            if cmd == "accounts":
                return {"ok": True, "accounts": [
                    {"account_number": a["account_number"], "email": a["email"],
                     "vpn_username": a["vpn_username"], "days_remaining": self.days_left(a)}
                    for a in self.accounts]}
            if cmd == "new":
                a = self.new_account()
                log(f"== account made through the control socket: account number {a['account_number']}")
                return {"ok": True, "account_number": a["account_number"]}
            if cmd == "codes":
                return {"ok": True, "codes": {e: r["code"] for e, r in self.resets.items()}}
            if cmd in ("days", "revoke") and args:
                a = self.find(args[0])
                if not a:
                    return {"ok": False, "error": "no such account"}
                if cmd == "revoke":
                    self.tokens = {t: i for t, i in self.tokens.items() if i != a["id"]}
                    return {"ok": True}
                try:
                    days = int(args[1])
                except (IndexError, ValueError):
                    return {"ok": False, "error": "usage: days ACCOUNT N"}
                a["expires_at"] = int(time.time()) + days * DAY
                self.save()
                return {"ok": True, "days_remaining": self.days_left(a)}
            if cmd == "fail" and len(args) >= 2:
                endpoint = args[0]
                if endpoint != "*" and endpoint not in ENDPOINTS:
                    return {"ok": False, "error": "no such endpoint"}
                if args[1] == "off":
                    self.forced.pop(endpoint, None)
                    return {"ok": True}
                try:
                    status = int(args[1])
                    count = int(args[2]) if len(args) > 2 else None
                except ValueError:
                    return {"ok": False, "error": "usage: fail ENDPOINT STATUS [COUNT]"}
                if not 100 <= status <= 599 or (count is not None and count < 1):
                    return {"ok": False, "error": "status 100-599, count 1 or more"}
                self.forced[endpoint] = [status, count]
                return {"ok": True}
            return {"ok": False, "error": "unknown command"}


def make_handler(world, profiles_dir):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        server_version = "provider-standin"

        def log_message(self, fmt, *args):
            pass

        def send(self, status, body, content_type="application/json"):
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            self.send_response(status)
            for k, v in CORS.items():
                self.send_header(k, v)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(data)
            log(f"{self.command} {self.path} -> {status}")

        def read_body(self):
            try:
                n = int(self.headers.get("Content-Length") or 0)
            except ValueError:
                n = -1
            if n < 0 or n > 65536:
                # The body stays unread: the connection cannot carry another request.
                self.close_connection = True
                return None
            text = self.rfile.read(n).decode("utf-8", "replace") if n else ""
            if not text:
                return {}
            try:
                body = json.loads(text)
            except ValueError:
                return None
            return body if isinstance(body, dict) else None

        def do_OPTIONS(self):
            self.send_response(204)
            for k, v in CORS.items():
                self.send_header(k, v)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            m = PROFILE_RE.match(self.path.split("?", 1)[0])
            if m:
                path = os.path.join(profiles_dir, m.group(1))
                if os.path.isfile(path):
                    with open(path, "rb") as f:
                        return self.send(200, f.read(), "application/x-openvpn-profile")
                return self.send(404, reply(404, "Not found"))
            self.api("GET")

        def do_POST(self):
            self.api("POST")

        def api(self, method):
            path = self.path.split("?", 1)[0]
            endpoint = path[len(API):] if path.startswith(API + "/") else None
            if endpoint not in ENDPOINTS:
                if method == "POST":
                    self.read_body()
                return self.send(404, reply(404, "Not found"))
            body = self.read_body() if method == "POST" else {}
            if ENDPOINTS[endpoint] != method:
                return self.send(405, reply(405, "Method not allowed"))
            if body is None:
                return self.send(400, reply(400, "The request body must be a JSON object"))
            self.send(*world.handle(endpoint, body, self.headers.get("Authorization")))

    return Handler


class ControlHandler(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(4096).decode("utf-8", "replace")
        answer = self.server.world.control(line.split())
        self.wfile.write((json.dumps(answer) + "\n").encode())


class ControlServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


def serve(opts):
    host, port = opts.listen.rsplit(":", 1)
    with open(opts.servers) as f:
        servers = json.load(f)
    world = World(opts.state, servers, opts.profile_base or f"http://{opts.listen}")
    httpd = http.server.ThreadingHTTPServer((host, int(port)), make_handler(world, opts.profiles))
    httpd.daemon_threads = True
    if os.path.exists(opts.control):
        os.unlink(opts.control)
    old = os.umask(0o077)
    ctl = ControlServer(opts.control, ControlHandler)
    os.umask(old)
    ctl.world = world
    threading.Thread(target=ctl.serve_forever, daemon=True).start()
    if opts.update_listen:
        world.updates = standin_update.start(opts.update_listen, opts.update_cert, opts.update_key,
                                             opts.update_version, opts.update_release, opts.update_signature, log)
    log(f"provider stand-in listening on http://{opts.listen}{API}")
    try:
        httpd.serve_forever()
    except KeyboardInterrupt:
        pass


def control(socket_path, words):
    """One command to a running stand-in over its control socket; its answer."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(5)
        s.connect(socket_path)
        s.sendall((" ".join(map(str, words)) + "\n").encode())
        with s.makefile() as answer:
            return json.loads(answer.readline())


def ctl(opts):
    answer = control(opts.socket, opts.words)
    print(json.dumps(answer))
    return 0 if answer.get("ok") else 1


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="mode", required=True)
    s = sub.add_parser("serve")
    s.add_argument("--listen", required=True)
    s.add_argument("--state", required=True)
    s.add_argument("--servers", required=True)
    s.add_argument("--profiles", required=True)
    s.add_argument("--control", required=True)
    s.add_argument("--profile-base")
    for name in ("listen", "cert", "key", "version", "release", "signature"):
        s.add_argument("--update-" + name)
    c = sub.add_parser("ctl")
    c.add_argument("socket")
    c.add_argument("words", nargs="+")
    opts = p.parse_args()
    if opts.mode == "ctl":
        return ctl(opts)
    updates = [getattr(opts, "update_" + n) for n in ("listen", "cert", "key", "version", "release", "signature")]
    if any(updates) and not all(updates):
        p.error("the --update options go together")
    return serve(opts)


if __name__ == "__main__":
    sys.exit(main())
