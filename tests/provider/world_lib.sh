# The world the desktop program needs, for scripts/run and the end-to-end
# tests. Sourced, not run; builds on the engine tests' library (e2e_lib.sh).
#
# Two network namespaces joined by a veth pair (198.18.0.0/24): the server
# namespace holds one real OpenVPN server per location, each checking logins
# against the stand-in's accounts, and answers the program's internet probe;
# the client namespace is where the program runs, with the provider
# stand-in (account service and profile host) on its loopback. world_teardown
# (installed on exit by world_install_traps) removes all of it.

WORLD_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$WORLD_LIB_DIR/../e2e/lib/e2e_lib.sh"

# Names of their own, so that a stale world can be told from the engine tests'.
E2E_NS_SERVER="qvpn-ws-${E2E_ID}"
E2E_NS_CLIENT="qvpn-wc-${E2E_ID}"
E2E_VETH_SERVER="qws${E2E_ID}"
E2E_VETH_CLIENT="qwc${E2E_ID}"

# The stand-in listens on the client namespace's loopback: a loopback address
# is potentially trustworthy, so the page (a secure origin) may fetch it over
# plain http, and no certificate is needed.
WORLD_API_PORT=47801
WORLD_PROFILE_HOST="http://127.0.0.1:${WORLD_API_PORT}"
WORLD_API_BASE_URL="${WORLD_PROFILE_HOST}/api/v1"
# The program's internet probe, built to connect here (scripts/run passes
# WORLD_PROBE_ENDPOINT to the build): an address the server namespace answers
# on its loopback, outside the veth's /24 and every tunnel network, so that a
# connected client reaches it only through its tunnel and the probe never
# leaves the two namespaces.
WORLD_PROBE_HOST="198.18.200.1"
WORLD_PROBE_PORT=443
WORLD_PROBE_ENDPOINT="${WORLD_PROBE_HOST}:${WORLD_PROBE_PORT}"
# A second address of the server namespace on the veth: another gateway the
# client's default route can be moved to, as when the machine changes networks.
WORLD_GATEWAY_B="${E2E_SERVER_IP%.*}.254"

# id | name (country, en dash, city) | country | profile file | port | tunnel network.
# The first is the profile the UI uses when no server is chosen. The last has
# no profile: the UI must show it and refuse to pick it.
WORLD_SERVERS=(
  "101|Switzerland – Zurich|CH|quelmar-switzerland.ovpn|1194|198.19.1.0"
  "201|Germany – Frankfurt|DE|quelmar-germany-frankfurt.ovpn|1195|198.19.2.0"
  "301|United States – New York|US|quelmar-us-newyork.ovpn|1196|198.19.3.0"
  "401|Japan – Tokyo|JP||0|"
)

# The update host: HTTPS with a certificate of the world's own CA, on the
# client namespace's loopback beside the stand-in. A demonstration build asks
# this endpoint for updates and trusts the world's update key
# (world_make_update_material).
WORLD_UPDATE_PORT=47802
WORLD_UPDATE_ENDPOINT="https://127.0.0.1:${WORLD_UPDATE_PORT}/vpn/latest.json"

WORLD_DIR=""
WORLD_CTL=""
WORLD_LOG=""
# Set before world_up (or in the environment) to offer an update: the folder
# of world_make_update_material and the program the world's AppImage runs. world_up then sets WORLD_APPIMAGE
# (what the program is run through, with APPIMAGE pointing at it) and
# WORLD_UPDATE_MARKER (where the installed update writes one line each time
# it starts the program).
WORLD_UPDATE_MATERIAL="${WORLD_UPDATE_MATERIAL:-}"
WORLD_PROGRAM="${WORLD_PROGRAM:-}"
WORLD_APPIMAGE=""
WORLD_UPDATE_MARKER=""

world_install_traps() { e2e_install_traps "$@"; }

# Skips the test (exit 77) when the program $1 it runs is not built: a tree
# that builds only some targets (scripts/run's) still registers every test.
# Says how to build it.
world_require_built() {
  local tree
  [ ! -x "$1" ] || return 0
  tree="$(dirname "$1")"
  while [ "$tree" != / ] && [ ! -f "$tree/CMakeCache.txt" ]; do tree="$(dirname "$tree")"; done
  [ "$tree" != / ] || tree=BUILD_TREE
  echo "SKIP: $1 is not built in this tree; build it first: cmake --build $tree --target $(basename "$1")" >&2
  exit 77
}

world_write_servers_json() {
  local out="$1" line id name country file
  {
    echo "["
    local first=1
    for line in "${WORLD_SERVERS[@]}"; do
      IFS='|' read -r id name country file _ _ <<<"$line"
      [ "$first" = 1 ] || echo ","
      first=0
      printf '{"id": "%s", "name": "%s", "country": "%s", "file": "%s", "protocols": ["udp"]}' \
        "$id" "$name" "$country" "$file"
    done
    echo "]"
  } >"$out"
}

# The key, certificates and update key of the update host, made once in $1
# and kept: a demonstration build compiles in the public key and the CA
# (scripts/run keeps them in its build tree), so new ones would mean a new
# build. The CA's key is deleted once it issued the server's certificate:
# nothing can issue another certificate that a demonstration build trusts.
# Afterwards: $1/ca.pem, $1/server.pem and $1/server.key (127.0.0.1),
# $1/update.key.pem (0600) and $1/update.pub (minisign public-key file).
WORLD_UPDATE_FILES=(ca.pem server.pem server.key update.key.pem update.pub)
world_make_update_material() {
  local d="$1" f have=0
  for f in "${WORLD_UPDATE_FILES[@]}"; do [ ! -s "$d/$f" ] || have=$((have + 1)); done
  [ "$have" != "${#WORLD_UPDATE_FILES[@]}" ] || return 0
  if [ "$have" != 0 ]; then
    # Never replace a key that some build may have compiled in.
    e2e_log "$d holds only part of the update material (${WORLD_UPDATE_FILES[*]}); remove it or name another folder"
    return 1
  fi
  e2e_log "making the update host's CA, certificate and update key in $d"
  mkdir -p "$d"
  (
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$d/ca.key" -out "$d/ca.pem" -days 825 -subj "/CN=qvpn-world-update-ca" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=127.0.0.1"
    printf '%s\n' "basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1" >"$d/server.ext"
    openssl x509 -req -in "$d/server.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
      -out "$d/server.pem" -days 825 -extfile "$d/server.ext"
  ) >/dev/null 2>&1 || { e2e_log "openssl could not make the update host's certificates"; return 1; }
  rm -f "$d/ca.key" "$d/ca.srl" "$d/server.csr" "$d/server.ext"
  chmod 0644 "$d/ca.pem" "$d/server.pem"
  "$(e2e_python)" "$WORLD_LIB_DIR/update_signing.py" keygen "$d/update.key.pem" "$d/update.pub"
}

# The cmake arguments of a demonstration build in this world: its page talks
# to the stand-in, and it asks the world for updates with the material of $1
# (world_make_update_material): its update key, and the world's CA as its
# only compiled-in root. Not the system's roots with it: the build's every
# https peer is the world's, and a build trusting a CA whose files lie in a
# build tree must not trust it for any host of the internet too. Sets
# WORLD_DEMO_CMAKE_ARGS.
world_demo_cmake_args() {
  WORLD_DEMO_CMAKE_ARGS=(-DQVPN_API_BASE_URL="$WORLD_API_BASE_URL" -DQVPN_PROFILE_HOST="$WORLD_PROFILE_HOST"
    -DQVPN_UPDATE_ENDPOINT="$WORLD_UPDATE_ENDPOINT"
    -DQVPN_UPDATE_PUBLIC_KEY_FILE="$1/update.pub" -DQVPN_CA_BUNDLE="$1/ca.pem")
}

# The release version the world offers: one patch above the program's.
world_update_version() {
  "$(e2e_python)" - "$WORLD_LIB_DIR/../../config/app.json" <<'PY'
import json, sys
major, minor, patch = json.load(open(sys.argv[1]))["version"].split(".")
print(f"{major}.{minor}.{int(patch) + 1}")
PY
}

# What an AppImage's runtime mounts, made as a folder: DIR gets AppRun, the
# desktop entry and PROGRAM in usr/bin (a hard link, or a copy across file
# systems, so that the running program's own path lies inside DIR). Prints the
# path of the program inside.
#   world_appimage_root DIR PROGRAM
world_appimage_root() {
  local dir="$1" program="$2" inside
  inside="$dir/usr/bin/$(basename "$program")"
  mkdir -p "$dir/usr/bin"
  ln -f "$(realpath "$program")" "$inside" 2>/dev/null || cp -f "$(realpath "$program")" "$inside" || return 1
  printf '#!/bin/sh\nexec "$(dirname "$0")/usr/bin/%s" "$@"\n' "$(basename "$program")" >"$dir/AppRun"
  chmod 0755 "$dir/AppRun"
  printf '[Desktop Entry]\nType=Application\nName=Quelmar VPN\nExec=AppRun\n' >"$dir/quelmar-vpn.desktop"
  printf '%s\n' "$inside"
}

# The world's AppImage and the signed update, in $E2E_WORK/app (a folder the
# program may write into, so that the update can take the AppImage's place).
# The program is no AppImage: the world's one is a script that runs it, and
# the update is another script that writes a line to WORLD_UPDATE_MARKER
# before it runs the same program.
world_make_update() {
  local app="$E2E_WORK/app" upd="$WORLD_DIR/update" version f
  [ -n "$WORLD_PROGRAM" ] || { e2e_log "an update needs WORLD_PROGRAM, the program it runs"; return 1; }
  for f in "${WORLD_UPDATE_FILES[@]}"; do
    [ -s "$WORLD_UPDATE_MATERIAL/$f" ] || { e2e_log "no update material in $WORLD_UPDATE_MATERIAL: $f"; return 1; }
  done
  case "$WORLD_PROGRAM$app" in
    *"'"*) e2e_log "the program's path holds a quote: $WORLD_PROGRAM"; return 1 ;;
  esac
  version="$(world_update_version)"
  mkdir -p "$app" "$upd"
  chmod 0755 "$app"
  WORLD_APPIMAGE="$app/quelmar-vpn.AppImage"
  WORLD_UPDATE_MARKER="$app/updated.log"
  # As an AppImage's runtime does, both name the AppImage and the root of its
  # mount, which holds the program: the program believes APPIMAGE only when
  # its executable lies in APPDIR and APPDIR is an AppImage's root.
  local runs root program
  root="$app/root"
  program="$(world_appimage_root "$root" "$WORLD_PROGRAM")" || return 1
  WORLD_PROGRAM_RUNS="$program"
  runs="export APPIMAGE='$WORLD_APPIMAGE' APPDIR='$root'"
  printf '#!/bin/sh\n# The world'"'"'s AppImage of the program.\n%s\nexec '"'"'%s'"'"' "$@"\n' \
    "$runs" "$program" >"$WORLD_APPIMAGE"
  chmod 0755 "$WORLD_APPIMAGE"
  printf '#!/bin/sh\n# Release %s of the world: says so, then runs the program.\n' "$version" >"$upd/release"
  printf 'echo "release %s started as process $$: $*" >>'"'"'%s'"'"'\n%s\nexec '"'"'%s'"'"' "$@"\n' \
    "$version" "$WORLD_UPDATE_MARKER" "$runs" "$program" >>"$upd/release"
  # The program installs only a release whose signed comment names the
  # offered version and its own platform (the manifest's platform key).
  local machine
  machine="$(uname -m)"
  case "$machine" in amd64) machine=x86_64 ;; arm64) machine=aarch64 ;; esac
  "$(e2e_python)" "$WORLD_LIB_DIR/update_signing.py" sign "$WORLD_UPDATE_MATERIAL/update.key.pem" \
    "$WORLD_UPDATE_MATERIAL/update.pub" "$upd/release" "quelmar-vpn $version linux-$machine" >"$upd/release.minisig"
  WORLD_UPDATE_ARGS=(--update-listen "127.0.0.1:${WORLD_UPDATE_PORT}"
    --update-cert "$WORLD_UPDATE_MATERIAL/server.pem" --update-key "$WORLD_UPDATE_MATERIAL/server.key"
    --update-version "$version" --update-release "$upd/release" --update-signature "$upd/release.minisig")
}
WORLD_UPDATE_ARGS=()
# The executable the world's program runs from (its link in the AppImage's
# root when the world offers an update; else empty, the program itself).
WORLD_PROGRAM_RUNS=""

# Starts the stand-in in the client namespace and waits until it listens.
world_start_standin() {
  local py
  py="$(e2e_python)"
  world_write_servers_json "$WORLD_DIR/servers.json"
  ip netns exec "$E2E_NS_CLIENT" "$py" -u "$WORLD_LIB_DIR/standin.py" serve \
    --listen "127.0.0.1:${WORLD_API_PORT}" --state "$WORLD_DIR/state.json" \
    --servers "$WORLD_DIR/servers.json" --profiles "$WORLD_DIR/profiles" \
    --control "$WORLD_CTL" "${WORLD_UPDATE_ARGS[@]}" >"$WORLD_LOG" 2>&1 </dev/null &
  e2e_track_pid $!
  if ! e2e_wait_file_line "$WORLD_LOG" "provider stand-in listening" 20; then
    e2e_log "the provider stand-in did not start; its output:"; cat "$WORLD_LOG" >&2
    return 1
  fi
}

# One OpenVPN server per location with a profile, and the profile it serves.
world_start_servers() {
  local line id name country file port net verify
  verify="$(e2e_python) $WORLD_LIB_DIR/verify_login.py $WORLD_DIR/state.json"
  for line in "${WORLD_SERVERS[@]}"; do
    IFS='|' read -r id name country file port net <<<"$line"
    [ -n "$file" ] || continue
    # A provider's server takes all of the client's traffic.
    e2e_start_server "$E2E_WORK/server-$id" "$port" "$net" "$verify" 'push "redirect-gateway def1"' || return 1
    e2e_write_client_profile "$WORLD_DIR/profiles/$file" "$port"
  done
}

# The whole world. Afterwards: E2E_NS_CLIENT (where the program runs, its
# default route via E2E_SERVER_IP on E2E_VETH_CLIENT; WORLD_GATEWAY_B is the
# other gateway on that link), E2E_NS_SERVER and E2E_VETH_SERVER (its end of
# the link: down, the client's link loses its carrier),
# WORLD_API_BASE_URL, WORLD_PROFILE_HOST, WORLD_LOG (the stand-in's output,
# with the password-reset codes) and WORLD_CTL (its control socket).
world_up() {
  e2e_init
  WORLD_DIR="$E2E_WORK/provider"
  WORLD_CTL="$WORLD_DIR/control.sock"
  WORLD_LOG="$WORLD_DIR/standin.log"
  mkdir -p "$WORLD_DIR/profiles"
  chmod 0700 "$WORLD_DIR"
  # The launcher's number and start time: world.sh down and clean tell a
  # running world by them, also once the number is another process's.
  echo "$$ $(world_process_start $$)" >"$E2E_WORK/world.pid"
  e2e_make_pki
  e2e_make_netns
  ip -n "$E2E_NS_SERVER" addr add "$WORLD_PROBE_HOST/32" dev lo
  ip -n "$E2E_NS_SERVER" addr add "$WORLD_GATEWAY_B/$E2E_PREFIX" dev "$E2E_VETH_SERVER"
  e2e_start_probe_listener "$WORLD_PROBE_HOST" "$WORLD_PROBE_PORT" "$WORLD_DIR/probe.log"
  if [ -n "$WORLD_UPDATE_MATERIAL" ]; then
    world_make_update || return 1
  fi
  world_start_standin
  world_start_servers
}

# Waits while the program $1 runs in the client namespace, found by the
# executable it runs from (WORLD_PROGRAM_RUNS when the world made one): a
# restart (after an update, say) starts it anew as a process of its own, and
# its first process ends.
world_wait_program() {
  local exe pid running
  exe="$(readlink -f "${WORLD_PROGRAM_RUNS:-$1}")"
  while :; do
    running=0
    for pid in $(ip netns pids "$E2E_NS_CLIENT" 2>/dev/null); do
      [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$exe" ] && { running=1; break; }
    done
    [ "$running" = 1 ] || return 0
    sleep 1
  done
}

# For a user who tries the world: turns the update offer on once the first
# sign-in's arrival at the connection screen has checked for updates (a
# request for the manifest), so that the offer shows from the next arrival
# there, never over the new account's number; says so. The page's arrival
# for the sign-in comes once the subscription is in (the stand-in's first
# home reply after the sign-in): the checks that follow that reply are the
# arrival's. Before it the page may or may not have shown the connection
# screen for the route guard's own entry, whose check is then one more,
# and is never counted. A one-click registration's arrival checks twice: as
# it arrives, and again as its greeting shows (the page replaces the
# arrival's entry then); the arrival after any other sign-in checks once.
# Reads the stand-in's log from its line $1 (1: from its start); ends when
# it has done it or the world ends.
world_offer_update_after_sign_in() {
  local line checks="" from="${1:-1}" arrived=""
  while IFS= read -r line; do
    case "$line" in
      "POST /api/v1/logincontroller/register/withaccountnumber -> 200") checks="${checks:-2}" ;;
      "POST /api/v1/logincontroller/"*" -> 200") checks="${checks:-1}" ;;
      "POST /api/v1/dashboardcontroller/home -> "*) [ -z "$checks" ] || arrived=1 ;;
      "GET /vpn/latest.json "*)
        [ -n "$arrived" ] || continue
        checks=$((checks - 1))
        if [ "$checks" = 0 ]; then
          world_ctl update on >/dev/null || return 1
          echo "== signed in and on the connection screen: the world now offers release" \
               "$(world_update_version); it shows on the next arrival at the connection screen"
          return 0
        fi
        ;;
    esac
  done < <(tail -n +"$from" -f --pid=$$ "$WORLD_LOG")
}

# The OpenVPN lines a person needs to see when a connect fails: its errors,
# a refused login, a fatal exit. The page shows only the outcome.
WORLD_OPENVPN_ERRORS='ERROR|[Ee]rror:|fatal|AUTH_FAILED|Permission denied|Operation not permitted'

# The OpenVPN a program run as user $1 (group $2) starts: the machine's
# OpenVPN, started by a launcher in the run folder, a copy of setpriv with
# the one right OpenVPN needs to make the tunnel device (CAP_NET_ADMIN as a
# file capability), which hands it on to OpenVPN as an ambient right, so that
# only OpenVPN holds it (and what OpenVPN starts: an ambient right passes on
# through exec), never the program, its web process or the session's
# services. OpenVPN's exec is then no secure exec: the
# signal that ends it with the program, which the kernel clears on the
# launcher's exec, the launcher sets again, and OpenVPN's executable is the
# machine's. The launcher is root's, its group the user's, mode 0750, in a
# folder of the same: only processes of that user (and its group) can run
# it, but any of them can, on any command line, and OpenVPN's own options
# (--plugin, --up) make that right the right of any code that user runs. The
# right holds over the machine's namespaces, not the client namespace alone.
# It is reached through a script named openvpn that also copies OpenVPN's
# output to WORLD_OPENVPN_LOG, for the run to print its error lines. Sets
# WORLD_OPENVPN_BIN, the folder to put first on the program's PATH.
world_program_openvpn() {
  local uid="$1" gid="$2" dir="$E2E_WORK/openvpn" real launcher
  case "$dir" in *"'"*) e2e_log "the run folder's path holds a quote: $dir"; return 1 ;; esac
  real="$(command -v openvpn)" || { e2e_log "no openvpn program on this machine"; return 1; }
  real="$(readlink -f "$real")"
  case "$real" in *"'"*) e2e_log "OpenVPN's path holds a quote: $real"; return 1 ;; esac
  launcher="$dir/setpriv-net-admin"
  mkdir -p "$dir"
  chown "0:$gid" "$dir"
  chmod 0750 "$dir"
  cp -- "$(readlink -f "$(command -v setpriv)")" "$launcher"
  # Owner and mode first: a change of owner drops a file capability.
  chown "0:$gid" "$launcher"
  chmod 0750 "$launcher"
  if ! setcap cap_net_admin=ep "$launcher" 2>/dev/null; then
    e2e_log "setcap could not give OpenVPN's launcher in $dir its right (CAP_NET_ADMIN as a file capability);" \
            "the run folder's file system must keep security.capability attributes (install libcap2-bin)"
    return 1
  fi
  WORLD_OPENVPN_LOG="$dir/output.log"
  : >"$WORLD_OPENVPN_LOG"
  chown "$uid:$gid" "$WORLD_OPENVPN_LOG"
  chmod 0600 "$WORLD_OPENVPN_LOG"
  # Run in OpenVPN's place: the engine's pipes still get every line, and the
  # process the engine started and signals is OpenVPN itself.
  printf '#!/bin/bash\n# The world'"'"'s OpenVPN: its output also goes to the run'"'"'s log.\n%s\n%s\n' \
    "exec > >(tee -a '$WORLD_OPENVPN_LOG') 2> >(tee -a '$WORLD_OPENVPN_LOG' >&2)" \
    "exec '$launcher' --inh-caps=+net_admin --ambient-caps=+net_admin --pdeathsig TERM -- '$real' \"\$@\"" \
    >"$dir/openvpn"
  chown "0:$gid" "$dir/openvpn"
  chmod 0750 "$dir/openvpn"
  WORLD_OPENVPN_BIN="$dir"
  if [ -e "$WORLD_SYSTEM_OPENVPN" ]; then
    echo "== WARNING: this machine has $WORLD_SYSTEM_OPENVPN, which the program runs in preference to any" \
         "OpenVPN on its PATH: its connects bypass the run's OpenVPN (the one with the right to make the" \
         "tunnel) and fail unless that OpenVPN holds the right itself; move it aside to use the run's"
  fi
}
# The OpenVPN the engine prefers to the one on its PATH.
WORLD_SYSTEM_OPENVPN=/usr/lib/quelmar-vpn/openvpn

# Whether the mount options $1 (as findmnt gives them, comma-separated) hold
# the option $2.
world_mount_has() {
  case ",$1," in *",$2,"*) return 0 ;; esac
  return 1
}

# On a file system mounted nosuid the kernel ignores file capabilities, and
# says nothing: OpenVPN's launcher in the run folder would hold no right and
# every connect would fail. Says what to do instead.
world_check_run_mount() {
  local opts
  opts="$(findmnt -no OPTIONS -T "$E2E_WORK")" || { e2e_log "findmnt cannot tell the run folder's mount"; return 1; }
  world_mount_has "$opts" nosuid || return 0
  e2e_log "the run folder $E2E_WORK lies on a file system mounted nosuid ($opts): the kernel ignores the right" \
          "(a file capability) of OpenVPN's launcher there, and every connect would fail. Give the run a" \
          "temporary folder on a file system mounted without nosuid (and without nodev, for a tun device" \
          "node of its own), e.g.: sudo TMPDIR=/var/tmp scripts/run"
  return 1
}
WORLD_OPENVPN_BIN=""
WORLD_OPENVPN_LOG=""

# Whether user $1 (group $2, with that user's groups) can open the tun device
# for reading and writing, as OpenVPN opens it: /dev/net/tun, or the node $3
# put in its place in a mount namespace of its own, as the program gets it.
# Opening it makes no device.
world_tun_opens_as() {
  local as=(setpriv --reuid="$1" --regid="$2" --init-groups -- sh -c ': <>/dev/net/tun')
  if [ -z "${3:-}" ]; then
    "${as[@]}" 2>/dev/null
  else
    unshare -m sh -c 'mount --bind "$0" /dev/net/tun && exec "$@"' "$3" "${as[@]}" 2>/dev/null
  fi
}

# The tun device the program's OpenVPN, run as user $1 (group $2), opens:
# the machine's /dev/net/tun if that user may open it; else a device node of
# the run's own (the same device, the user's, in a folder only root may
# enter) that the launcher puts in place of /dev/net/tun in the program's
# mount namespace only. Says which; says what to do when neither works. Sets
# WORLD_TUN_NODE (empty: the machine's).
world_program_tun() {
  local uid="$1" gid="$2" user node opts
  WORLD_TUN_NODE=""
  world_tun_opens_as "$uid" "$gid" && return 0
  user="$(id -nu "$uid" 2>/dev/null || echo "user $uid")"
  node="$E2E_WORK/dev/tun"
  mkdir -p "$E2E_WORK/dev"
  chown 0:0 "$E2E_WORK/dev"
  chmod 0700 "$E2E_WORK/dev"
  if mknod -m 0600 "$node" c 10 200 2>/dev/null && chown "$uid:$gid" "$node" &&
     world_tun_opens_as "$uid" "$gid" "$node"; then
    WORLD_TUN_NODE="$node"
    echo "== /dev/net/tun ($(stat -c '%A %U:%G' /dev/net/tun)) is not $user's to open (no udev rule gave it" \
         "mode 0666), so OpenVPN could not make its tunnel as $user: the program gets a tun device node" \
         "of the run's own, $user's, as its /dev/net/tun ($node)"
    return 0
  fi
  opts="$(findmnt -no OPTIONS -T "$E2E_WORK" 2>/dev/null || true)"
  if world_mount_has "$opts" nodev; then
    e2e_log "OpenVPN, run as $user, cannot open /dev/net/tun ($(stat -c '%A %U:%G' /dev/net/tun)), and the run" \
            "folder $E2E_WORK lies on a file system mounted nodev ($opts), where no device node of the run's" \
            "own opens. Give the run a temporary folder on a file system mounted without nodev and nosuid" \
            "(e.g.: sudo TMPDIR=/var/tmp scripts/run), or let $user open /dev/net/tun, as udev's rule does:" \
            "chmod 0666 /dev/net/tun"
    return 1
  fi
  e2e_log "OpenVPN, run as $user, cannot open /dev/net/tun ($(stat -c '%A %U:%G' /dev/net/tun)), and the run" \
          "folder cannot hold a device node of its own: every connect would fail. Let $user open it," \
          "as udev's rule does: chmod 0666 /dev/net/tun"
  return 1
}
WORLD_TUN_NODE=""

# Copies its input to its output without the private session bus's lines
# about the accessibility bus it starts for the web view (nothing reads that
# bus here) and about its own file limit.
world_quiet_bus() {
  grep --line-buffered -vE "org\.a11y\.|SpiRegistry daemon is running|Failed to set fd limit" || true
}

# A private session bus's daemon whose socket lies in the folder $1, not in
# /tmp: the socket then goes with the run folder, however the run ends.
# Prints the program to give dbus-run-session as --dbus-daemon.
world_bus_daemon() {
  local dir="$1" daemon
  case "$dir" in *"'"*) e2e_log "the bus folder's path holds a quote: $dir"; return 1 ;; esac
  daemon="$E2E_WORK/dbus-daemon-$(basename "$dir")"
  printf '#!/bin/sh\n# A session bus with its socket in the run folder.\nexec %s --address='"'"'unix:dir=%s'"'"' "$@"\n' \
    "$(command -v dbus-daemon)" "$dir" >"$daemon"
  chmod 0755 "$daemon"
  echo "$daemon"
}

# One control command to the stand-in; prints its JSON answer.
world_ctl() {
  "$(e2e_python)" "$WORLD_LIB_DIR/standin.py" ctl "$WORLD_CTL" "$@"
}

# The command line of one control command, for a person to type.
world_ctl_hint() {
  echo "$(e2e_python) $WORLD_LIB_DIR/standin.py ctl $WORLD_CTL $*"
}

# What a person can do with the world, for the launcher's output.
world_describe() {
  local line id name country file port
  echo "== provider stand-in: $WORLD_API_BASE_URL (loopback of namespace $E2E_NS_CLIENT)"
  echo "== profile host: $WORLD_PROFILE_HOST/openvpn/"
  for line in "${WORLD_SERVERS[@]}"; do
    IFS='|' read -r id name country file port _ <<<"$line"
    if [ -n "$file" ]; then
      echo "==   $name ($country): OpenVPN server $E2E_SERVER_IP:$port, profile $file"
    else
      echo "==   $name ($country): listed without a profile"
    fi
  done
  echo "== a network change (another gateway): ip -n $E2E_NS_CLIENT route replace default" \
       "via $WORLD_GATEWAY_B dev $E2E_VETH_CLIENT (and back: via $E2E_SERVER_IP)"
  if [ -n "$WORLD_APPIMAGE" ]; then
    echo "== update host: $WORLD_UPDATE_ENDPOINT offers release $(world_update_version) after update on, until downloaded"
    echo "==   the program runs as the AppImage $WORLD_APPIMAGE; the installed release logs to $WORLD_UPDATE_MARKER"
  fi
  echo "== this world: $E2E_ID (run folder $E2E_WORK); it ends with its launcher, or: $WORLD_LIB_DIR/world.sh down $E2E_ID"
  echo "== control: $(world_ctl_hint COMMAND)"
  echo "==   accounts | days ACCOUNT N | revoke ACCOUNT | codes | fail ENDPOINT 401|402 [COUNT] | fail ENDPOINT off"
  echo "==   update on | update off | update"
}

# A process's start time (clock ticks after boot), which tells it from a later
# process that got the same number; nothing when it does not run.
world_process_start() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  # The fields after the command name, which may itself hold blanks.
  stat="${stat##*) }"
  set -- $stat
  # A process that has ended but is not yet reaped (its parent, a test
  # script say, is busy) no longer runs: it has removed what it made.
  [ "$1" != Z ] || return 0
  echo "${20}"
}

# Whether $1 is a run folder this tool may believe: a real folder owned by
# the user running it and writable by no one else. Anyone may make a
# qvpn-e2e.* folder in the shared temporary directory, with any world.pid in
# it; only a trusted one names a world's launcher.
world_trusted_folder() {
  local mode
  [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] || return 1
  mode="$(stat -c %a -- "$1" 2>/dev/null)" || return 1
  (( (8#$mode & 8#022) == 0 ))
}

# The trusted run folders of world $1 (run folders are named after their
# launcher) whose world.pid names that launcher.
world_run_folders() {
  local d pid
  for d in "${TMPDIR:-/tmp}"/qvpn-e2e."$1".*; do
    world_trusted_folder "$d" && [ -f "$d/world.pid" ] && [ ! -L "$d/world.pid" ] || continue
    pid=""
    read -r pid _ <"$d/world.pid" 2>/dev/null || true
    [ "$pid" = "$1" ] && echo "$d"
  done
  return 0
}

# The namespaces of world $1 that exist.
world_namespaces_of() {
  ip netns list 2>/dev/null | awk '{print $1}' | grep -E "^qvpn-w[sc]-$1\$" || true
}

# Whether process $1 is the launcher that a trusted world.pid of world $1
# recorded: it started at the recorded time. With $2 "or-unrecorded", a
# world.pid without a start time (of an older launcher) matches too.
world_launcher_recorded() {
  local id="$1" d want now
  now="$(world_process_start "$id")"
  [ -n "$now" ] || return 1
  for d in $(world_run_folders "$id"); do
    want=""
    read -r _ want <"$d/world.pid" || true
    [ "$want" = "$now" ] && return 0
    [ -z "$want" ] && [ "${2:-}" = or-unrecorded ] && return 0
  done
  return 1
}

# Whether the launcher of world $1 may still run: the recorded launcher, or,
# with no trusted world.pid to compare with, any process of that number: a
# live world is never taken for a dead one.
world_launcher_runs() {
  [ -n "$(world_process_start "$1")" ] || return 1
  [ -n "$(world_run_folders "$1")" ] || return 0
  world_launcher_recorded "$1" or-unrecorded
}

# Removes what world $1 left behind once its launcher is gone: whatever
# still runs in its namespaces, the namespaces, its run folders. Says what it
# removed; refuses while the launcher runs.
world_remove_leftovers() {
  local id="$1" ns pid d
  if world_launcher_runs "$id"; then
    e2e_log "world $id is running (its launcher, process $id, lives): not touched"
    return 1
  fi
  for ns in $(world_namespaces_of "$id"); do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null && echo "== removed namespace $ns (world $id, its launcher is gone)"
  done
  for d in $(world_run_folders "$id"); do
    rm -rf -- "$d" && echo "== removed run folder $d (world $id)"
  done
  return 0
}

# Ends one running world, named by its id (its launcher's process number,
# the number in its namespaces' names) or its run folder, as its launcher
# would end it (the launcher removes what it made); what a launcher killed
# outright left of it is removed. Only a number that a trusted run folder's
# world.pid records, or that namespaces carry, is a world's: a process of
# another number is never signalled. Other worlds are not touched.
world_down() {
  local what="$1" id i start
  case "$what" in
    */*)
      what="${what%/}"
      if ! world_trusted_folder "$what" || [ ! -f "$what/world.pid" ]; then
        e2e_log "$what is no world's run folder (no world.pid in a folder of $(id -un)'s that only it may write)"
        return 1
      fi
      id=""
      read -r id _ <"$what/world.pid" || true
      case "$(basename "$what")" in
        "qvpn-e2e.$id".*) ;;
        *) e2e_log "$what is no world's run folder (its world.pid names another launcher: $id)"; return 1 ;;
      esac
      ;;
    *) id="$what" ;;
  esac
  case "$id" in
    '' | *[!0-9]*) e2e_log "not a world's id: $what"; return 1 ;;
  esac
  if [ -z "$(world_namespaces_of "$id")" ] && [ -z "$(world_run_folders "$id")" ]; then
    e2e_log "no world $id on this machine"
    return 1
  fi
  if world_launcher_recorded "$id"; then
    e2e_log "asking world $id (its launcher, process $id) to end"
    # The launcher removes its run folder, and with it its record, a moment
    # before it ends: wait for the process itself to be gone.
    start="$(world_process_start "$id")"
    kill -TERM "$id" 2>/dev/null || true
    for ((i = 0; i < 300; i++)); do
      [ -n "$start" ] && [ "$(world_process_start "$id")" = "$start" ] || break
      sleep 0.1
    done
    if [ -n "$start" ] && [ "$(world_process_start "$id")" = "$start" ]; then
      e2e_log "world $id did not end within 30 s"
      return 1
    fi
  fi
  world_remove_leftovers "$id" >/dev/null || return 1
  echo "== world $id ended"
}

# Removes what killed worlds left behind: the namespaces of this library's
# naming and the trusted run folders whose launcher is gone. A running world
# is never touched. Says what it removed.
world_clean() {
  local ids id d removed=0 out
  ids="$( { ip netns list 2>/dev/null | awk '{print $1}' | sed -nE 's/^qvpn-w[sc]-([0-9]+)$/\1/p'
            for d in "${TMPDIR:-/tmp}"/qvpn-e2e.*.*; do
              id="$(basename "$d" | cut -d. -f2)"
              case "$id" in '' | *[!0-9]*) continue ;; esac
              [ -z "$(world_run_folders "$id")" ] || echo "$id"
            done; } | sort -un)"
  for id in $ids; do
    world_launcher_runs "$id" && continue
    out="$(world_remove_leftovers "$id")" || continue
    [ -z "$out" ] || { echo "$out"; removed=1; }
  done
  [ "$removed" = 1 ] || echo "== nothing left behind by a killed world"
  return 0
}
