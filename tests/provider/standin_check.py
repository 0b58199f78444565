#!/usr/bin/env python3
"""Checks every endpoint of the provider stand-in over HTTP, as the web UI
calls them, and its control commands. Run in the namespace the stand-in
listens in.

  standin_check.py BASE_URL CONTROL_SOCKET STANDIN_LOG OUT_DIR

Writes the OpenVPN credentials of a one-click account to OUT_DIR/good.txt,
the same user name with a wrong password to OUT_DIR/wrong.txt, those of an
account whose subscription ran out to OUT_DIR/expired.txt, and the profile
of the first server to OUT_DIR/profile.ovpn."""
import http.client
import json
import os
import re
import sys
import threading
import time
import urllib.error
import urllib.request

import standin

BASE, CTL, LOG, OUT = sys.argv[1:5]
ORIGIN = "qvpn://app"
# A line of the stand-in's output: a request and its status, an announcement.
LOG_LINE = re.compile(r"^([A-Z]+ /\S* -> \d{3}|== .+|(provider stand-in|update host) listening on \S+)$")
failures = []


def check(name, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  -- " + str(detail)), flush=True)
    if not ok:
        failures.append(name)


def request(method, url, body=None, token=None, raw=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(url, data=data, method=method)
    req.add_header("Content-Type", "application/json")
    req.add_header("Origin", ORIGIN)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.urlopen(req, timeout=5) as r:
            status, headers, text = r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        status, headers, text = e.code, e.headers, e.read()
    except (ConnectionError, http.client.HTTPException) as e:
        # The stand-in dropped the connection instead of answering.
        return None, {}, f"no answer: {e!r}"
    try:
        decoded = json.loads(text) if text else None
    except ValueError:
        decoded = text.decode("utf-8", "replace")
    return status, headers, decoded


def api(method, path, body=None, token=None, raw=None):
    status, _, decoded = request(method, BASE + path, body, token, raw)
    return status, decoded


def code(reply):
    return reply.get("response_code") if isinstance(reply, dict) else None


def ctl(*words):
    return standin.control(CTL, words)


def write_creds(name, user, password):
    with open(os.path.join(OUT, name), "w") as f:
        f.write(f"{user}\n{password}\n")
    os.chmod(os.path.join(OUT, name), 0o600)


def is_login(reply):
    return (code(reply) == 200 and isinstance(reply.get("token"), str) and reply["token"]
            and isinstance(reply.get("device_name"), str)
            and isinstance(reply.get("vpn_auth"), dict) and reply["vpn_auth"].get("username")
            and reply["vpn_auth"].get("password") and re.fullmatch(r"\d{16}", reply.get("account_number", "")))


# ---- CORS, as the page's origin asks first
status, headers, _ = request("OPTIONS", BASE + "/dashboardcontroller/home")
allowed = (headers.get("Access-Control-Allow-Headers") or "").lower()
check("preflight answered 204 with CORS for any origin",
      status == 204 and headers.get("Access-Control-Allow-Origin") == "*"
      and "authorization" in allowed and "content-type" in allowed, (status, dict(headers)))
status, headers, _ = request("POST", BASE + "/logincontroller/login", {})
check("replies carry CORS", headers.get("Access-Control-Allow-Origin") == "*", dict(headers))

# ---- one-click registration and account-number sign-in
_, one = api("POST", "/logincontroller/register/withaccountnumber", {})
check("one-click registration gives a login and a 16-digit account number", is_login(one), one)
_, two = api("POST", "/logincontroller/register/withaccountnumber", {})
check("a second one-click registration gets a fresh account number",
      is_login(two) and two["account_number"] != one["account_number"], (one, two))
number = one["account_number"]
grouped = " ".join(number[i:i + 4] for i in range(0, 16, 4))
for name, body, want in [
    ("account number", {"account_number": number}, 200),
    # Matched as sent, as a real service may: the page must send it without blanks.
    ("account number in groups", {"account_number": grouped}, 401),
    ("account number with a blank around it", {"account_number": f" {number}"}, 401),
    ("unknown account number", {"account_number": "0000000000000000"}, 401),
    ("empty account number", {"account_number": ""}, 401),
    ("missing account number", {}, 401),
]:
    _, r = api("POST", "/logincontroller/login/withaccountnumber", body)
    check(f"sign-in by {name}: {want}", code(r) == want and (want != 200 or (
        is_login(r) and r["vpn_auth"] == one["vpn_auth"] and r["account_number"] == number)), r)

# ---- e-mail registration and sign-in
email, password = "user@example.org", "first password"
for name, body, want in [
    ("e-mail registration", {"username": email, "password": password}, 200),
    ("the same e-mail again", {"username": email.upper(), "password": "x"}, 409),
    ("no e-mail address", {"username": "nobody", "password": "x"}, 400),
    ("empty password", {"username": "other@example.org", "password": ""}, 400),
]:
    _, r = api("POST", "/logincontroller/register", body)
    check(f"{name}: {want}", code(r) == want and (want != 200 or is_login(r)), r)
for name, body, want in [
    ("right password", {"username": email, "password": password}, 200),
    ("wrong password", {"username": email, "password": "wrong"}, 401),
    ("unknown e-mail", {"username": "who@example.org", "password": password}, 401),
    ("an account number as e-mail", {"username": number, "password": password}, 401),
    ("the e-mail in other case", {"username": email.upper(), "password": password}, 200),
    ("the e-mail with a blank around it", {"username": f" {email}", "password": password}, 401),
]:
    _, r = api("POST", "/logincontroller/login", body)
    check(f"e-mail sign-in, {name}: {want}", code(r) == want and (want != 200 or is_login(r)), r)

# ---- home data and server list, with and without a valid token
token = one["token"]
status, home = api("POST", "/dashboardcontroller/home", {}, token)
sub = home.get("subscription", {}) if isinstance(home, dict) else {}
check("home data: subscription of a new account",
      status == 200 and code(home) == 200 and isinstance(home.get("user"), dict)
      and sub.get("days_remaining") == 30 and sub.get("expired") is False
      and isinstance(sub.get("expires_at"), str), home)
for name, tok in [("no token", None), ("an unknown token", "not-a-token")]:
    for method, path in [("POST", "/dashboardcontroller/home"), ("GET", "/vpncontroller/server-list")]:
        status, r = api(method, path, {} if method == "POST" else None, tok)
        check(f"{path} with {name}: 401", status == 401 and code(r) == 401, (status, r))

status, servers = api("GET", "/vpncontroller/server-list", None, token)
check("server list is an array of entries", status == 200 and isinstance(servers, list) and len(servers) >= 3
      and all(set(s) >= {"id", "name", "country", "config_url", "protocols"} for s in servers), servers)
check("server names are country, en dash, city; countries differ",
      all(re.fullmatch(r"[^–]+ \u2013 [^–]+", s["name"]) for s in servers)
      and len({s["country"] for s in servers}) == len(servers), [s["name"] for s in servers])
with_profile = [s for s in servers if s["config_url"]]
check("the default profile is served and one entry has no profile",
      with_profile[0]["config_url"].endswith("/openvpn/quelmar-switzerland.ovpn")
      and len(with_profile) == len(servers) - 1, servers)
for s in with_profile:
    status, _, text = request("GET", s["config_url"])
    check(f"profile of {s['name']} is served", status == 200 and isinstance(text, str)
          and "remote 198.18." in text and "<ca>" in text and "auth-user-pass-verify" not in text, status)
status, _, text = request("GET", with_profile[0]["config_url"])
with open(os.path.join(OUT, "profile.ovpn"), "w") as f:
    f.write(text)
for path in ["/openvpn/../provider/state.json", "/openvpn/%2e%2e/state.json", "/openvpn/none.ovpn"]:
    status, _, _ = request("GET", BASE.rsplit("/api/v1", 1)[0] + path)
    check(f"{path}: 404", status == 404, status)

# ---- the control interface: days, forced 401/402, revoke
n_before = len(ctl("accounts")["accounts"])
check("control: accounts lists the registered ones", n_before == 3, n_before)
for days, expired in [(3, False), (1, False), (0, True), (-2, True), (30, False)]:
    ctl("days", number, str(days))
    _, home = api("POST", "/dashboardcontroller/home", {}, token)
    s = home.get("subscription", {})
    check(f"control: days {days} shows in the home data",
          s.get("days_remaining") == days and s.get("expired") is expired, s)
check("control: days for an unknown account fails", ctl("days", "123", "4")["ok"] is False)
ctl("fail", "/dashboardcontroller/home", "401", "1")
s1, r1 = api("POST", "/dashboardcontroller/home", {}, token)
s2, r2 = api("POST", "/dashboardcontroller/home", {}, token)
check("control: one forced 401, then the service answers again",
      s1 == 401 and code(r1) == 401 and s2 == 200 and code(r2) == 200, (s1, r1, s2))
ctl("fail", "*", "402")
checks_402 = [api("POST", "/logincontroller/login/withaccountnumber", {"account_number": number}),
              api("GET", "/vpncontroller/server-list", None, token)]
ctl("fail", "*", "off")
check("control: forced 402 on every endpoint until turned off",
      all(s == 402 and code(r) == 402 for s, r in checks_402)
      and api("GET", "/vpncontroller/server-list", None, token)[0] == 200, checks_402)
made = ctl("new")
check("control: new makes an account that signs in by its number",
      made["ok"] and is_login(api("POST", "/logincontroller/login/withaccountnumber",
                                  {"account_number": made.get("account_number")})[1]), made)
check("control: a bad command is refused",
      ctl("fail", "/no/such", "401")["ok"] is False and ctl("fly")["ok"] is False)
_, other = api("POST", "/logincontroller/login/withaccountnumber", {"account_number": number})
ctl("revoke", number)
check("control: revoke rejects the account's tokens",
      api("POST", "/dashboardcontroller/home", {}, token)[0] == 401
      and api("POST", "/dashboardcontroller/home", {}, other["token"])[0] == 401
      and api("POST", "/dashboardcontroller/home", {}, two["token"])[0] == 200)

# ---- password reset, with the code from the stand-in's console


def logged_code(addr):
    for _ in range(20):
        with open(LOG) as f:
            found = re.findall(r"password reset code for " + re.escape(addr) + r": (\d{8})", f.read())
        if found:
            return found[-1]
        time.sleep(0.1)
    return None


for name, body, want in [
    ("no e-mail address", {"email": "nobody"}, 400),
    ("unknown address", {"email": "who@example.org"}, 404),
    ("a one-click account's number", {"email": number}, 400),
]:
    _, r = api("POST", "/password/forgot", body)
    check(f"reset code for {name}: {want}", code(r) == want, r)
_, r = api("POST", "/password/forgot", {"email": email})
reset = logged_code(email)
check("reset code sent and printed on the console", code(r) == 200 and reset is not None, r)
check("control: codes shows the code", ctl("codes")["codes"].get(email) == reset)
wrong_code = "%08d" % ((int(reset) + 1) % 10**8)
new_password = "second password"
steps = [
    ("verify a wrong code", "/password/verifycode", {"email": email, "confirmation_code": wrong_code}, 400),
    ("update before the code is verified", "/password/updatepassword",
     {"email": email, "confirmation_code": reset, "new_password": new_password}, 400),
    ("verify the code", "/password/verifycode", {"email": email, "confirmation_code": reset}, 200),
    ("update with a short password", "/password/updatepassword",
     {"email": email, "confirmation_code": reset, "new_password": "short"}, 399),
    ("update with a wrong code", "/password/updatepassword",
     {"email": email, "confirmation_code": wrong_code, "new_password": new_password}, 400),
    ("update the password", "/password/updatepassword",
     {"email": email, "confirmation_code": reset, "new_password": new_password}, 200),
    ("verify the used code", "/password/verifycode", {"email": email, "confirmation_code": reset}, 402),
    ("update with the used code", "/password/updatepassword",
     {"email": email, "confirmation_code": reset, "new_password": "third password"}, 400),
]
for name, path, body, want in steps:
    _, r = api("POST", path, body)
    check(f"{name}: {want}", code(r) == want, r)
check("sign-in with the new password, not the old one",
      code(api("POST", "/logincontroller/login", {"username": email, "password": new_password})[1]) == 200
      and code(api("POST", "/logincontroller/login", {"username": email, "password": password})[1]) == 401)
replies = [api("POST", "/password/forgot", {"email": email})[1] for _ in range(3)]
check("a fourth code within a minute: 429 with the seconds to wait",
      [code(r) for r in replies] == [200, 200, 429]
      and re.search(r"\d+", replies[-1].get("response_message", "")), replies)
# Codes that are not ASCII (other digits, a letter with an accent) are wrong
# codes like any other: answered, and counted.
typed = [wrong_code, "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", wrong_code, "1234567\u00e9",
         wrong_code, wrong_code]
wrongs = [api("POST", "/password/verifycode", {"email": email, "confirmation_code": c})[1] for c in typed]
# One wrong code was sent above: four more are answered, then the address waits.
check("wrong codes, non-ASCII ones among them: five in a minute, then 429",
      [code(r) for r in wrongs] == [400] * 4 + [429] * 2, wrongs)

# ---- requests the service does not understand
for name, method, path, raw, want in [
    ("an unknown path", "POST", "/logincontroller/nothing", b"{}", 404),
    ("the wrong method", "GET", "/logincontroller/login", None, 405),
    ("a body that is not JSON", "POST", "/logincontroller/login", b"<html>", 400),
    ("a body that is not an object", "POST", "/logincontroller/login", b"[1]", 400),
]:
    status, r = api(method, path, raw=raw)
    check(f"{name}: {want}", status == want and code(r) == want, (status, r))

# ---- its output, written by the request threads at once: whole lines only
# (the world reads it line by line to follow a user's sign-in)
def unknown_requests(_):
    for _ in range(40):
        api("POST", "/logincontroller/nothing", raw=b"{}")


threads = [threading.Thread(target=unknown_requests, args=(n,)) for n in range(16)]
for t in threads:
    t.start()
for t in threads:
    t.join()
with open(LOG) as f:
    output = f.read().splitlines()
mangled = [line for line in output if not LOG_LINE.match(line)]
check("the output of 640 requests at once: each its own whole line",
      output.count("POST /api/v1/logincontroller/nothing -> 404") >= 640 and not mangled, mangled[:5])

# ---- credentials for the OpenVPN servers
write_creds("good.txt", two["vpn_auth"]["username"], two["vpn_auth"]["password"])
write_creds("wrong.txt", two["vpn_auth"]["username"], two["vpn_auth"]["password"] + "x")
ctl("days", number, "0")
write_creds("expired.txt", one["vpn_auth"]["username"], one["vpn_auth"]["password"])

print(f"{len(failures)} failed" if failures else "all stand-in checks passed", flush=True)
sys.exit(1 if failures else 0)
