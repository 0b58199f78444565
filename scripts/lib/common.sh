# Shared by scripts/run and scripts/test. Sourced, not run.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

# Installs the packages of scripts/packages.txt that are missing (idempotent).
ensure_packages() {
  local want=() missing=() p
  mapfile -t want < <(grep -vE '^\s*(#|$)' "$ROOT/scripts/packages.txt" | awk '{print $1}')
  for p in "${want[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    # apt waits as well, for a lock taken between the wait and its own start.
    local wait=(-o "DPkg::Lock::Timeout=$PACKAGE_LOCK_WAIT_S")
    wait_for_package_locks $SUDO
    $SUDO apt-get "${wait[@]}" update -q
    wait_for_package_locks $SUDO
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${wait[@]}" install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The locks that another package install (an unattended upgrade, a second
# apt-get) holds while it runs, and how long to wait for them.
PACKAGE_LOCKS=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock)
PACKAGE_LOCK_WAIT_S=300

# The process holding one of the PACKAGE_LOCKS (its number and name), or
# nothing. Asks the kernel who holds the lock (F_GETLK) without taking it.
# $1: sudo, when not root (the lock files are root's).
package_lock_holder() {
  ${1:+"$1"} python3 - "${PACKAGE_LOCKS[@]}" <<'PY'
import fcntl, os, struct, sys
for path in sys.argv[1:]:
    try:
        fd = os.open(path, os.O_RDONLY)
    except OSError:
        continue
    try:
        # struct flock: type, whence, start, len, pid (and padding).
        asked = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi4x", fcntl.fcntl(fd, fcntl.F_GETLK, asked))
    finally:
        os.close(fd)
    if kind != fcntl.F_UNLCK:
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            name = "?"
        print(f"process {pid} ({name}) holds {path}")
        break
PY
}

# Waits while another package install holds a package lock, at most
# PACKAGE_LOCK_WAIT_S seconds, saying that it waits and for whom; fails when
# the lock is still held then. $1: sudo, when not root.
wait_for_package_locks() {
  local holder start=$SECONDS said=""
  while holder="$(package_lock_holder "${1:-}")" && [ -n "$holder" ]; do
    if [ "$holder" != "$said" ]; then
      echo "== another package install is running: $holder; waiting for it (at most ${PACKAGE_LOCK_WAIT_S} s)"
      said="$holder"
    fi
    if [ $((SECONDS - start)) -ge "$PACKAGE_LOCK_WAIT_S" ]; then
      echo "== gave up after ${PACKAGE_LOCK_WAIT_S} s: $holder; try again once it has finished" >&2
      return 1
    fi
    sleep 1
  done
  [ -z "$said" ] || echo "== the package lock is free again"
}

# The tests of the last ctest run in a tree that failed and then passed on
# their retry (ctest --repeat until-pass), one name a line, from the run's
# LastTest.log; the tests' own output in it is not read. $1: the build tree.
tests_passed_on_retry() {
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '
    /^Output:$/ { in_output = 1; next }
    in_output { if ($0 == "<end of output>") in_output = 0; next }
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
    /^Test Failed\./ { if (name != "") failed[name] = 1; name = ""; next }
    /^Test Passed\./ { if (name != "" && name in failed && !(name in told)) { print name; told[name] = 1 } name = ""; next }
  ' "$log"
}

# Configures and builds one tree. $1: build dir; rest: extra cmake arguments.
build_tree() {
  local dir="$1"; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "${QVPN_BUILD_JOBS:-$(nproc)}"
}

# Configures one tree and builds only some of its targets. $1: build dir; $2:
# the targets, blank-separated; rest: extra cmake arguments.
build_tree_targets() {
  local dir="$1" targets
  read -ra targets <<<"$2"
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "${QVPN_BUILD_JOBS:-$(nproc)}" --target "${targets[@]}"
}
