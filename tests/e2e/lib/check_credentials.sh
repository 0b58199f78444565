#!/bin/sh
# OpenVPN server hook (auth-user-pass-verify ... via-file): $1 names a file
# holding the user name on its first line and the password on its second.
# Exit 0 accepts the client, anything else refuses it with AUTH_FAILED.
set -u
file="${1:-}"
[ -n "$file" ] && [ -r "$file" ] || exit 1
user=$(sed -n 1p "$file")
pass=$(sed -n 2p "$file")
[ "$user" = "qvpn-test" ] && [ "$pass" = "correct horse" ] && exit 0
exit 1
