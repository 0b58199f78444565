#!/usr/bin/env bash
# The OpenVPN that the world's program starts on a display, for a program run
# as nobody: only nobody (its group) may run the launcher that holds
# CAP_NET_ADMIN; the OpenVPN it starts is the machine's executable with that
# right as an ambient one, and ends when the process that started it with a
# parent-death signal (as the engine does) is killed; where /dev/net/tun is
# root's alone, the run says so and makes a node of its own, in a folder only
# root enters, that opens as nobody's /dev/net/tun; a run folder mounted
# nosuid, or nodev where such a node is needed, is refused with what to do.
# Runs in a mount namespace of its own (its own /run/netns; a /dev/net/tun
# that is root's alone). Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (network namespaces, tun devices)" >&2; exit 77; }
  for p in unshare setcap getcap setpriv openvpn findmnt; do
    command -v "$p" >/dev/null || { echo "SKIP: program $p is missing" >&2; exit 77; }
  done
  id -u nobody >/dev/null 2>&1 || { echo "SKIP: no user nobody to run OpenVPN as" >&2; exit 77; }
  exec unshare --mount --propagation private bash "$0" --inside
fi

mount -t tmpfs -o mode=0755 qvpn-openvpn-launcher /run/netns 2>/dev/null ||
  { mkdir -p /run/netns && mount -t tmpfs -o mode=0755 qvpn-openvpn-launcher /run/netns; }
source "$HERE/world_lib.sh"
e2e_require
e2e_init
e2e_install_traps 120

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok   $*"; }

uid="$(id -u nobody)" gid="$(id -g nobody)"
# An account that is neither nobody nor in its group.
other=$((uid - 1))

# /dev/net/tun as a machine without udev's rule has it: root's, mode 0600.
mknod -m 0600 "$E2E_WORK/roots-tun" c 10 200
mount --bind "$E2E_WORK/roots-tun" /dev/net/tun

world_program_openvpn "$uid" "$gid" >"$E2E_WORK/openvpn.out" 2>&1 || { cat "$E2E_WORK/openvpn.out"; fail "no launcher"; }
launcher="$WORLD_OPENVPN_BIN/setpriv-net-admin"
for f in "$WORLD_OPENVPN_BIN" "$launcher" "$WORLD_OPENVPN_BIN/openvpn"; do
  [ "$(stat -c '%a %u %g' "$f")" = "750 0 $gid" ] || fail "$f is $(stat -c '%a %U:%G' "$f"), not 750 root:$gid"
done
getcap "$launcher" | grep -q 'cap_net_admin[=+]ep' || fail "the launcher holds no CAP_NET_ADMIN: $(getcap "$launcher")"
# (From a shell of that account's: setpriv itself still holds root's rights
# as it starts a program.)
! setpriv --reuid="$other" --regid="$other" --clear-groups -- sh -c 'exec "$0" --dump' "$launcher" 2>/dev/null ||
  fail "another account ($other) can run the launcher"
setpriv --reuid="$uid" --regid="$gid" --init-groups -- sh -c 'exec "$0" --dump' "$launcher" >/dev/null ||
  fail "nobody cannot run the launcher"
pass "the launcher that holds CAP_NET_ADMIN is root's and nobody's group's, mode 0750: nobody runs it, another account cannot"

world_program_tun "$uid" "$gid" >"$E2E_WORK/tun.out" 2>&1 || { cat "$E2E_WORK/tun.out"; fail "no tun device for nobody"; }
grep -qF "/dev/net/tun (crw------- root:root) is not nobody's to open" "$E2E_WORK/tun.out" ||
  fail "the run does not say that nobody cannot open /dev/net/tun: $(cat "$E2E_WORK/tun.out")"
[ "$WORLD_TUN_NODE" = "$E2E_WORK/dev/tun" ] || fail "the run's tun node: '$WORLD_TUN_NODE'"
[ "$(stat -c '%a %u %g' "$E2E_WORK/dev")" = "700 0 0" ] || fail "the tun node's folder is $(stat -c '%a %U:%G' "$E2E_WORK/dev")"
pass "with /dev/net/tun root's alone the run says so and makes a node of its own in a folder only root enters"

# As the engine starts it: a parent-death signal set just before the exec of
# the openvpn on PATH.
ns="qvpn-ol-$E2E_ID"
ip netns add "$ns"
E2E_NAMESPACES+=("$ns")
mkdir -m 0700 "$E2E_WORK/parent"
chown "$uid:$gid" "$E2E_WORK/parent"
pidfile="$E2E_WORK/parent/openvpn.pid"
ip netns exec "$ns" sh -c 'mount --bind "$0" /dev/net/tun && exec "$@"' "$WORLD_TUN_NODE" \
  setpriv --reuid="$uid" --regid="$gid" --init-groups -- env -i PATH="$WORLD_OPENVPN_BIN:/usr/sbin:/usr/bin:/sbin:/bin" \
  bash -c 'setpriv --pdeathsig TERM -- openvpn --dev qvpn-ol --dev-type tun --ifconfig 198.18.250.1 198.18.250.2 \
             --verb 3 </dev/null >/dev/null 2>&1 & echo $! >"$0"; exec sleep 600' "$pidfile" &
parent=$!
e2e_track_pid "$parent"
for _ in $(seq 200); do ip -n "$ns" link show qvpn-ol >/dev/null 2>&1 && break; sleep 0.1; done
ip -n "$ns" link show qvpn-ol >/dev/null 2>&1 || fail "OpenVPN made no tunnel device as nobody: $(cat "$WORLD_OPENVPN_LOG")"
pid="$(cat "$pidfile")"
real="$(readlink -f "$(command -v openvpn)")"
[ "$(readlink "/proc/$pid/exe")" = "$real" ] || fail "OpenVPN's executable is $(readlink "/proc/$pid/exe"), not $real"
caps="$(sed -n 's/^CapAmb:\s*//p' "/proc/$pid/status")"
(( (16#$caps & (1 << 12)) != 0 )) || fail "OpenVPN holds no ambient CAP_NET_ADMIN: CapAmb $caps"
pass "OpenVPN, the machine's executable ($real), made its tunnel as nobody with CAP_NET_ADMIN as an ambient right"
sleeper="$(ps -o ppid= -p "$pid" | tr -d ' ')"
kill -KILL "$sleeper"
wait "$parent" 2>/dev/null || true
for _ in $(seq 100); do [ -d "/proc/$pid" ] || break; sleep 0.1; done
[ ! -d "/proc/$pid" ] || fail "OpenVPN ($pid) outlived the process that started it"
pass "OpenVPN ends when the process that started it is killed"

# Run folders on file systems mounted nosuid, or nodev where a node is needed.
mkdir "$E2E_WORK/mnt"
for opts in nosuid nodev ""; do
  mount -t tmpfs -o "mode=0755${opts:+,$opts}" qvpn-openvpn-launcher "$E2E_WORK/mnt"
  rc=0
  (E2E_WORK="$E2E_WORK/mnt" && world_check_run_mount && world_program_tun "$uid" "$gid") \
    >"$E2E_WORK/mount.out" 2>&1 || rc=$?
  umount "$E2E_WORK/mnt"
  case "$opts" in
    "") [ "$rc" = 0 ] || fail "a run folder on a plain mount is refused: $(cat "$E2E_WORK/mount.out")" ;;
    *)
      [ "$rc" != 0 ] || fail "a run folder mounted $opts is not refused"
      grep -qF "mounted $opts" "$E2E_WORK/mount.out" && grep -qF "TMPDIR=" "$E2E_WORK/mount.out" ||
        fail "the refusal of a run folder mounted $opts does not say why and what to do: $(cat "$E2E_WORK/mount.out")" ;;
  esac
done
pass "a run folder mounted nosuid or nodev is refused, saying what to do; a plain one is not"
echo "PASS"
