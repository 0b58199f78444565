#!/usr/bin/env bash
# world.sh down and clean: down ends the one world it names (by id, by run
# folder) and no other, and signals no process that is no world's; clean
# removes what killed worlds left behind and never touches a running one,
# whatever run folders that others made say. Runs in a mount namespace of its own with an
# empty /run/netns and a TMPDIR of its own, so that it sees (and could
# remove) only the worlds and leftovers it made itself, never those of other
# runs on this machine. Needs root; exits 77 (skipped) without it.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"

if [ "${1:-}" != --inside ]; then
  [ "$(id -u)" -eq 0 ] || { echo "SKIP: needs root (network namespaces)" >&2; exit 77; }
  command -v unshare >/dev/null || { echo "SKIP: unshare is missing" >&2; exit 77; }
  exec unshare --mount --propagation private bash "$0" --inside
fi

mount -t tmpfs -o mode=0755 qvpn-world-down /run/netns 2>/dev/null ||
  { mkdir -p /run/netns && mount -t tmpfs -o mode=0755 qvpn-world-down /run/netns; }
TMPDIR="$(mktemp -d /tmp/qvpn-world-down.XXXXXX)"
export TMPDIR
source "$HERE/world_lib.sh"
e2e_require

fail() { echo "FAIL: $*" >&2; exit 1; }
pass() { echo "ok   $*"; }

launchers=()
finish() {
  local pid
  for pid in "${launchers[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${launchers[@]}"; do wait "$pid" 2>/dev/null || true; done
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf -- "$TMPDIR"
}
trap finish EXIT

# A world of world.sh up, in the background; once it is up, its launcher's
# number (the world's id) is in $started.
started=""
start_world() {
  local log="$TMPDIR/world-$1.log"
  bash "$HERE/world.sh" up >"$log" 2>&1 </dev/null &
  started=$!
  launchers+=("$started")
  e2e_wait_file_line "$log" "== control:" 60 || { cat "$log" >&2; fail "world $1 did not come up"; }
}
namespaces() { ip netns list 2>/dev/null | awk '{print $1}' | sort | tr '\n' ' '; }
# What of world $1 there is, seen from outside: its namespaces, its run folders.
namespaces_of() { ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^qvpn-w[sc]-$1\$" || true; }
folders_of() { ls -d "$TMPDIR"/qvpn-e2e."$1".* 2>/dev/null || true; }
has_world() { [ "$(namespaces_of "$1" | wc -l)" = 2 ] && kill -0 "$1" 2>/dev/null; }
gone() { [ -z "$(namespaces_of "$1")" ] && ! kill -0 "$1" 2>/dev/null && [ -z "$(folders_of "$1")" ]; }

start_world a
a="$started"
start_world b
b="$started"
has_world "$a" && has_world "$b" || fail "two worlds expected: $(namespaces)"
pass "two worlds up: $(namespaces)"

bash "$HERE/world.sh" down "$a" || fail "world.sh down $a"
gone "$a" || fail "world $a is not gone: $(namespaces)"
has_world "$b" || fail "world.sh down $a touched world $b: $(namespaces)"
pass "down by id ends that world only"

folder="$(folders_of "$b")"
bash "$HERE/world.sh" down "$folder" || fail "world.sh down $folder"
gone "$b" || fail "world $b is not gone: $(namespaces)"
pass "down by run folder ends that world"

bash "$HERE/world.sh" down "$a" 2>/dev/null && fail "world.sh down of a world that is gone succeeded"
bash "$HERE/world.sh" down "$TMPDIR" 2>/dev/null && fail "world.sh down of a folder that is no world's succeeded"
pass "down of a world that is not there fails"

# A process that is no world's launcher, named by its number: down says
# there is no such world and leaves it alone. So does a run folder that the
# user running the tool does not own or that others may write, even with
# that process's true start time in its world.pid: anyone may make one.
sleep 600 &
stranger=$!
launchers+=("$stranger")
rc=0
out="$(bash "$HERE/world.sh" down "$stranger" 2>&1)" || rc=$?
[ "$rc" = 1 ] || fail "world.sh down of a process that is no world's: exit $rc, $out"
grep -qF "no world $stranger on this machine" <<<"$out" || fail "world.sh down $stranger said: $out"
kill -0 "$stranger" 2>/dev/null || fail "world.sh down $stranger ended that process"
planted=()
for how in nobody writable; do
  d="$TMPDIR/qvpn-e2e.$stranger.$how"
  mkdir "$d"
  echo "$stranger $(world_process_start "$stranger")" >"$d/world.pid"
  if [ "$how" = nobody ]; then chown -R nobody "$d"; else chmod 0777 "$d"; fi
  planted+=("$d")
  bash "$HERE/world.sh" down "$d" >/dev/null 2>&1 && fail "world.sh down of a run folder made by $how succeeded"
  kill -0 "$stranger" 2>/dev/null || fail "world.sh down $d ended process $stranger"
done
rc=0
out="$(bash "$HERE/world.sh" down "$stranger" 2>&1)" || rc=$?
[ "$rc" = 1 ] && grep -qF "no world $stranger on this machine" <<<"$out" ||
  fail "world.sh down $stranger with foreign run folders of that number: exit $rc, $out"
kill -0 "$stranger" 2>/dev/null || fail "world.sh down $stranger ended that process"
rm -rf -- "${planted[@]}"
pass "down of a number that is no world's, or of a foreign run folder, signals nothing"

# Leftovers of two killed worlds: one whose launcher's number is free, one
# whose number another process has taken since (its start time differs);
# each with a process still running in its namespace and its run folder.
start_world c
c="$started"
sleep 0 &
dead=$!
wait "$dead"
sleep 600 &
reused=$!
launchers+=("$reused")
for id in "$dead" "$reused"; do
  ip netns add "qvpn-ws-$id"
  ip netns add "qvpn-wc-$id"
  (ip netns exec "qvpn-wc-$id" sleep 600 >/dev/null 2>&1 &)
  d="$(mktemp -d "$TMPDIR/qvpn-e2e.$id.XXXXXX")"
  echo "$id 1" >"$d/world.pid"
done
# Folders another user made for the running world's number, with a start
# time that is not its launcher's, sorting before its own run folder: one
# owned by nobody, one that anyone may write. Neither decides, and clean
# leaves them where they are.
foreign=()
for how in 0 1; do
  d="$TMPDIR/qvpn-e2e.$c.$how"
  mkdir "$d"
  echo "$c 1" >"$d/world.pid"
  if [ "$how" = 0 ]; then chown -R nobody "$d"; else chmod 0777 "$d"; fi
  foreign+=("$d")
done
[ "$(ls -d "$TMPDIR"/qvpn-e2e."$c".* | head -n 1)" = "${foreign[0]}" ] || fail "the foreign folder does not sort first"
out="$(bash "$HERE/world.sh" clean)" || fail "world.sh clean: $out"
echo "$out"
for id in "$dead" "$reused"; do
  [ -z "$(namespaces_of "$id")" ] && [ -z "$(folders_of "$id")" ] ||
    fail "clean left world $id's leftovers: $(namespaces)"
  for ns in "qvpn-ws-$id" "qvpn-wc-$id"; do
    grep -qx "== removed namespace $ns (world $id, its launcher is gone)" <<<"$out" || fail "clean did not say it removed $ns"
  done
done
kill -0 "$reused" 2>/dev/null || fail "clean ended the process that took a dead launcher's number"
has_world "$c" || fail "clean touched the running world $c: $(namespaces)"
[ -n "$(folders_of "$c")" ] || fail "clean removed the running world's run folder"
for d in "${foreign[@]}"; do
  [ -f "$d/world.pid" ] || fail "clean removed a folder that is not its user's: $d"
done
rm -rf -- "${foreign[@]}"
pass "clean removes the leftovers of killed worlds, says so, and leaves the running world alone, whatever others' folders say"

out="$(bash "$HERE/world.sh" clean)"
[ "$out" = "== nothing left behind by a killed world" ] || fail "a second clean: $out"
has_world "$c" || fail "the second clean touched the running world $c"
pass "clean with nothing left behind says so"
echo "PASS"
