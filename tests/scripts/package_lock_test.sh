#!/usr/bin/env bash
# The scripts' wait for another package install (scripts/lib/common.sh): a
# lock held by another process is waited for, with a line naming it, and the
# wait ends when it is released; a lock held beyond the limit fails the wait.
# Real fcntl locks on files of the test's own, never the system's.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/../../scripts/lib/common.sh"

fail() { echo "FAIL: $*" >&2; exit 1; }
dir="$(mktemp -d)"
trap 'rm -rf "$dir"' EXIT
PACKAGE_LOCKS=("$dir/lock-frontend" "$dir/lists-lock")
touch "${PACKAGE_LOCKS[@]}"

# Holds lock file $1 for $2 seconds, as apt and dpkg do (fcntl); its pid in $holder.
hold() {
  rm -f "$dir/held"
  python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "w"); fcntl.lockf(f, fcntl.LOCK_EX); print("held", flush=True); time.sleep(float(sys.argv[2]))' \
    "$1" "$2" >"$dir/held" &
  holder=$!
  for _ in $(seq 50); do [ -s "$dir/held" ] && return; sleep 0.1; done
  fail "the lock was not taken"
}

out="$(wait_for_package_locks)" || fail "no lock held, the wait failed: $out"
[ -z "$out" ] || fail "no lock held, the wait said: $out"
echo "ok   no lock held: no wait, nothing said"

# Held until the wait has said that it waits, then released: the wait ends.
PACKAGE_LOCK_WAIT_S=60
hold "${PACKAGE_LOCKS[1]}" 300
wait_for_package_locks >"$dir/out" 2>&1 &
waiter=$!
for _ in $(seq 300); do grep -q "waiting" "$dir/out" && break; sleep 0.1; done
grep -qF "another package install is running: process $holder (python3) holds ${PACKAGE_LOCKS[1]}; waiting" "$dir/out" ||
  fail "the wait did not say for whom: $(cat "$dir/out")"
kill -0 "$waiter" 2>/dev/null || fail "the wait ended while the lock was held: $(cat "$dir/out")"
kill "$holder"
wait "$holder" 2>/dev/null || true
wait "$waiter" || fail "the wait failed once the lock was free: $(cat "$dir/out")"
grep -qF "the package lock is free again" "$dir/out" || fail "the wait's end was not said: $(cat "$dir/out")"
echo "ok   a held lock is waited for, saying for whom, until it is released"

PACKAGE_LOCK_WAIT_S=2
hold "${PACKAGE_LOCKS[0]}" 60
if out="$(wait_for_package_locks 2>&1)"; then fail "the wait succeeded while the lock was held: $out"; fi
grep -qF "gave up after 2 s" <<<"$out" || fail "the give-up was not said: $out"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
echo "ok   a lock held beyond the limit fails the wait, saying so"
echo "PASS"
