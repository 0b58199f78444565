#!/usr/bin/env python3
"""OpenVPN server hook (auth-user-pass-verify "verify_login.py STATE" via-file):
accepts an OpenVPN user name and password that the provider stand-in handed
out, for an account whose subscription has not run out. The file named by the
last argument holds the user name and the password on its first two lines.
Exit 0 accepts the client; anything else refuses it with AUTH_FAILED."""
import hashlib
import hmac
import json
import sys
import time


def accepted(state_file, creds_file):
    with open(creds_file, encoding="utf-8", errors="replace") as f:
        lines = f.read().split("\n")
    if len(lines) < 2:
        return False
    user, password = lines[0], lines[1]
    with open(state_file) as f:
        accounts = json.load(f)["accounts"]
    digest = hashlib.sha256(password.encode()).hexdigest()
    for a in accounts:
        if hmac.compare_digest(a["vpn_username"], user):
            return hmac.compare_digest(a["vpn_password_sha256"], digest) and a["expires_at"] > time.time()
    return False


if __name__ == "__main__":
    try:
        sys.exit(0 if len(sys.argv) == 3 and accepted(sys.argv[1], sys.argv[2]) else 1)
    except (OSError, ValueError, KeyError, TypeError):
        sys.exit(1)
