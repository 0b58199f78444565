# Shared by the end-to-end test and the demonstration. Sourced, not run.
#
# Builds a throw-away VPN world: a test PKI made at run time, two network
# namespaces joined by a veth pair (addresses only in 198.18.0.0/15), a real
# OpenVPN server in the server namespace that checks a user name and password
# with a script of ours, a TCP listener standing in for the internet probe
# target, and a client profile pointing at the server. e2e_teardown removes all
# of it: every process started here, both namespaces and the work directory.

E2E_LIB_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

E2E_USER="qvpn-test"
E2E_PASSWORD="correct horse"

E2E_SERVER_IP="198.18.0.1"
E2E_CLIENT_IP="198.18.0.2"
E2E_PREFIX="24"
E2E_VPN_NET="198.19.0.0"
E2E_VPN_MASK="255.255.255.0"
E2E_VPN_SERVER_IP="198.19.0.1"  # the server's own address inside the tunnel
E2E_OVPN_PORT="1194"
E2E_PROBE_PORT="8443"

E2E_ID="$$"
E2E_NS_SERVER="qvpn-s-${E2E_ID}"
E2E_NS_CLIENT="qvpn-c-${E2E_ID}"
# Interface names are limited to 15 bytes; a pid has at most 7 digits.
E2E_VETH_SERVER="qvs${E2E_ID}"
E2E_VETH_CLIENT="qvc${E2E_ID}"

E2E_WORK=""
E2E_PIDS=()
E2E_NAMESPACES=()
E2E_TORN_DOWN=0
E2E_WATCHDOG_PID=""
E2E_CLIENT_PID=""  # the OpenVPN of e2e_run_openvpn_client

e2e_log() { printf '== %s\n' "$*" >&2; }

# Exits with 77 (the skip code ctest is told about) when this machine cannot
# run the test: not root, no tun device, or a program missing.
e2e_require() {
  local p
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: needs root (network namespaces, tun devices)" >&2; exit 77
  fi
  if [ ! -c /dev/net/tun ]; then
    echo "SKIP: /dev/net/tun is missing" >&2; exit 77
  fi
  for p in openvpn openssl ip python3 timeout; do
    if ! command -v "$p" >/dev/null 2>&1; then
      echo "SKIP: program $p is missing" >&2; exit 77
    fi
  done
  # Root in a container may still lack the rights: try a namespace with a tun
  # device in it before building anything.
  local probe="qvpn-p-${E2E_ID}" ok=1
  if ip netns add "$probe" 2>/dev/null; then
    ip -n "$probe" tuntap add dev qvpnprobe0 mode tun 2>/dev/null || ok=0
    ip netns del "$probe" 2>/dev/null || true
  else
    ok=0
  fi
  if [ "$ok" != 1 ]; then
    echo "SKIP: cannot make a network namespace with a tun device here" >&2; exit 77
  fi
}

# Absolute path of a program, for running it inside a namespace.
e2e_which() { command -v "$1"; }

# The Python interpreter itself, not a wrapper script in front of it (slow to
# start on a loaded machine, and lost in the reduced environment in which
# OpenVPN runs its scripts): the system's one when there is one.
e2e_python() {
  if [ -x /usr/bin/python3 ]; then echo /usr/bin/python3; return; fi
  python3 -c 'import sys; print(sys.executable)'
}

e2e_init() {
  E2E_WORK="$(mktemp -d "${TMPDIR:-/tmp}/qvpn-e2e.${E2E_ID}.XXXXXX")"
  chmod 0755 "$E2E_WORK"
  mkdir -p "$E2E_WORK/pki" "$E2E_WORK/client-tmp"
  chmod 0700 "$E2E_WORK/pki" "$E2E_WORK/client-tmp"
}

# Installs the clean-up on every way out, and a watchdog that ends the script
# (through the same clean-up) if it runs longer than $1 seconds, so an outer
# hard kill never leaves namespaces behind; 0: no watchdog (a session that
# lasts as long as its user wants).
e2e_install_traps() {
  local limit="${1:-200}"
  trap 'e2e_teardown' EXIT
  # A write to a harness that died fails instead of killing the script unseen.
  trap '' PIPE
  trap 'e2e_log "interrupted"; exit 130' INT
  trap 'e2e_log "terminated (time limit?)"; exit 143' TERM
  [ "$limit" -gt 0 ] || return 0
  ( sleep "$limit"; echo "== e2e watchdog: ${limit}s limit reached" >&2; kill -TERM $$ ) \
    >/dev/null 2>&1 </dev/null &
  E2E_WATCHDOG_PID=$!
}

e2e_track_pid() { E2E_PIDS+=("$1"); }

e2e_make_pki() {
  local d="$E2E_WORK/pki"
  e2e_log "making a test CA and server certificate in $d"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/ca.key" -out "$d/ca.crt" -days 2 -subj "/CN=qvpn-e2e-ca" \
    -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$d/server.key" -out "$d/server.csr" -subj "/CN=qvpn-e2e-server" >/dev/null 2>&1
  cat >"$d/server.ext" <<EOF
basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyAgreement
extendedKeyUsage=serverAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EOF
  openssl x509 -req -in "$d/server.csr" -CA "$d/ca.crt" -CAkey "$d/ca.key" \
    -CAcreateserial -out "$d/server.crt" -days 2 -extfile "$d/server.ext" >/dev/null 2>&1
  openvpn --genkey secret "$d/tls-crypt.key" >/dev/null 2>&1
  chmod 0600 "$d"/*.key
}

# A veth pair between two namespaces: its end $2 in $1 and $4 in $3, with the
# loopback of both up.
e2e_link_namespaces() {
  ip link add "$2" type veth peer name "$4"
  ip link set "$2" netns "$1"
  ip link set "$4" netns "$3"
  ip -n "$1" link set lo up
  ip -n "$3" link set lo up
}

e2e_make_netns() {
  e2e_log "namespaces $E2E_NS_SERVER (server $E2E_SERVER_IP) and $E2E_NS_CLIENT (client $E2E_CLIENT_IP)"
  ip netns add "$E2E_NS_SERVER"
  E2E_NAMESPACES+=("$E2E_NS_SERVER")
  ip netns add "$E2E_NS_CLIENT"
  E2E_NAMESPACES+=("$E2E_NS_CLIENT")
  e2e_link_namespaces "$E2E_NS_SERVER" "$E2E_VETH_SERVER" "$E2E_NS_CLIENT" "$E2E_VETH_CLIENT"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_SERVER_IP/$E2E_PREFIX" dev "$E2E_VETH_SERVER"
  ip -n "$E2E_NS_CLIENT" addr add "$E2E_CLIENT_IP/$E2E_PREFIX" dev "$E2E_VETH_CLIENT"
  ip -n "$E2E_NS_SERVER" link set "$E2E_VETH_SERVER" up
  ip -n "$E2E_NS_CLIENT" link set "$E2E_VETH_CLIENT" up
  # The client's "physical" default route: what the engine takes as the base network.
  ip -n "$E2E_NS_CLIENT" route add default via "$E2E_SERVER_IP" dev "$E2E_VETH_CLIENT"
}

# A world in which the client's gateway is a router, not the server: the
# client namespace, a router namespace, and the servers' namespace holding two
# server addresses on the router's far link (a server on each, started by the
# caller), with a host past the servers that the tunnel's traffic leaves by.
# $1: the third octet n of the client's link 198.18.n.0/24; the servers' link
# is 198.18.(n+1).0/24 and the host's 198.18.(n+2).0/24. Sets E2E_SERVER_IP
# (the first server), E2E_SERVER2_IP, E2E_ROUTER_IP (the client's gateway) and
# E2E_HOST_IP; the probe target listens on the first server's address.
E2E_NS_ROUTER="qvpn-r-${E2E_ID}"
E2E_VETH_ROUTER_C="qvr${E2E_ID}"  # the router's end of the client's link
E2E_VETH_ROUTER_S="qvt${E2E_ID}"  # the router's end of the servers' link
E2E_ROUTER_IP=""
E2E_SERVER2_IP=""
e2e_make_routed_netns() {
  local n="$1" s="$(($1 + 1))" h="$(($1 + 2))" py
  py="$(e2e_python)"
  E2E_ROUTER_IP="198.18.$n.1"
  E2E_CLIENT_IP="198.18.$n.2"
  E2E_SERVER_IP="198.18.$s.2"
  E2E_SERVER2_IP="198.18.$s.3"
  E2E_HOST_GW="198.18.$h.1"
  E2E_HOST_IP="198.18.$h.2"
  e2e_log "routed world: client $E2E_CLIENT_IP, router $E2E_ROUTER_IP, servers $E2E_SERVER_IP $E2E_SERVER2_IP, host $E2E_HOST_IP"
  local ns
  for ns in "$E2E_NS_CLIENT" "$E2E_NS_ROUTER" "$E2E_NS_SERVER" "$E2E_NS_HOST"; do
    ip netns add "$ns"
    E2E_NAMESPACES+=("$ns")
  done
  e2e_link_namespaces "$E2E_NS_ROUTER" "$E2E_VETH_ROUTER_C" "$E2E_NS_CLIENT" "$E2E_VETH_CLIENT"
  e2e_link_namespaces "$E2E_NS_ROUTER" "$E2E_VETH_ROUTER_S" "$E2E_NS_SERVER" "$E2E_VETH_SERVER"
  e2e_link_namespaces "$E2E_NS_SERVER" "$E2E_VETH_HOST_SIDE" "$E2E_NS_HOST" "$E2E_VETH_HOST"
  ip -n "$E2E_NS_CLIENT" addr add "$E2E_CLIENT_IP/24" dev "$E2E_VETH_CLIENT"
  ip -n "$E2E_NS_ROUTER" addr add "$E2E_ROUTER_IP/24" dev "$E2E_VETH_ROUTER_C"
  ip -n "$E2E_NS_ROUTER" addr add "198.18.$s.1/24" dev "$E2E_VETH_ROUTER_S"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_SERVER_IP/24" dev "$E2E_VETH_SERVER"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_SERVER2_IP/24" dev "$E2E_VETH_SERVER"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_HOST_GW/24" dev "$E2E_VETH_HOST_SIDE"
  ip -n "$E2E_NS_HOST" addr add "$E2E_HOST_IP/24" dev "$E2E_VETH_HOST"
  ip -n "$E2E_NS_CLIENT" link set "$E2E_VETH_CLIENT" up
  ip -n "$E2E_NS_ROUTER" link set "$E2E_VETH_ROUTER_C" up
  ip -n "$E2E_NS_ROUTER" link set "$E2E_VETH_ROUTER_S" up
  ip -n "$E2E_NS_SERVER" link set "$E2E_VETH_SERVER" up
  ip -n "$E2E_NS_SERVER" link set "$E2E_VETH_HOST_SIDE" up
  ip -n "$E2E_NS_HOST" link set "$E2E_VETH_HOST" up
  ip -n "$E2E_NS_CLIENT" route add default via "$E2E_ROUTER_IP" dev "$E2E_VETH_CLIENT"
  ip -n "$E2E_NS_ROUTER" route add "198.18.$h.0/24" via "$E2E_SERVER_IP" dev "$E2E_VETH_ROUTER_S"
  ip -n "$E2E_NS_SERVER" route add default via "198.18.$s.1" dev "$E2E_VETH_SERVER"
  ip -n "$E2E_NS_HOST" route add default via "$E2E_HOST_GW" dev "$E2E_VETH_HOST"
  ip netns exec "$E2E_NS_ROUTER" sysctl -q -w net.ipv4.ip_forward=1
  ip netns exec "$E2E_NS_SERVER" sysctl -q -w net.ipv4.ip_forward=1
  E2E_HOST_LOG="$E2E_WORK/host.log"
  ip netns exec "$E2E_NS_HOST" "$py" "$E2E_LIB_DIR/peer_listener.py" "$E2E_HOST_PORT" \
    >"$E2E_HOST_LOG" 2>&1 </dev/null &
  e2e_track_pid $!
  e2e_wait_file_line "$E2E_HOST_LOG" "listening" 10
}

# IPv6 on the links, and a host on the internet side of the server: a third
# namespace behind the server namespace, which forwards between the two links
# (IPv4 and IPv6, no address translation, so the host sees each connection's
# own source). The client reaches the host through its physical default route
# unless the tunnel takes the traffic. On the host, a TCP listener writes
# every peer's address to $E2E_HOST_LOG; on the server's end of the client's
# link, a raw listener writes every packet bound for the host to
# $E2E_PATH_LOG: anything there left the client outside the tunnel.
E2E_NS_HOST="qvpn-h-${E2E_ID}"
E2E_VETH_HOST_SIDE="qvh${E2E_ID}"  # the server namespace's end
E2E_VETH_HOST="qvi${E2E_ID}"
E2E_HOST_GW="198.18.200.1"
E2E_HOST_IP="198.18.200.2"
E2E_SERVER_IP6="2001:db8:18::1"
E2E_CLIENT_IP6="2001:db8:18::2"
E2E_HOST_GW6="2001:db8:20::1"
E2E_HOST_IP6="2001:db8:20::2"
E2E_VPN_NET6="2001:db8:19::/64"  # the tunnel's IPv6 network, for a server that gives one
E2E_HOST_PORT="9000"
E2E_HOST_LOG=""
E2E_PATH_LOG=""

e2e_add_internet_host() {
  local py
  py="$(e2e_python)"
  e2e_log "IPv6 on the links; host $E2E_HOST_IP $E2E_HOST_IP6 behind the server in $E2E_NS_HOST"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_SERVER_IP6/64" dev "$E2E_VETH_SERVER" nodad
  ip -n "$E2E_NS_CLIENT" addr add "$E2E_CLIENT_IP6/64" dev "$E2E_VETH_CLIENT" nodad
  ip -n "$E2E_NS_CLIENT" -6 route add default via "$E2E_SERVER_IP6" dev "$E2E_VETH_CLIENT"
  ip netns add "$E2E_NS_HOST"
  E2E_NAMESPACES+=("$E2E_NS_HOST")
  e2e_link_namespaces "$E2E_NS_SERVER" "$E2E_VETH_HOST_SIDE" "$E2E_NS_HOST" "$E2E_VETH_HOST"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_HOST_GW/24" dev "$E2E_VETH_HOST_SIDE"
  ip -n "$E2E_NS_SERVER" addr add "$E2E_HOST_GW6/64" dev "$E2E_VETH_HOST_SIDE" nodad
  ip -n "$E2E_NS_HOST" addr add "$E2E_HOST_IP/24" dev "$E2E_VETH_HOST"
  ip -n "$E2E_NS_HOST" addr add "$E2E_HOST_IP6/64" dev "$E2E_VETH_HOST" nodad
  ip -n "$E2E_NS_SERVER" link set "$E2E_VETH_HOST_SIDE" up
  ip -n "$E2E_NS_HOST" link set "$E2E_VETH_HOST" up
  ip -n "$E2E_NS_HOST" route add default via "$E2E_HOST_GW" dev "$E2E_VETH_HOST"
  ip -n "$E2E_NS_HOST" -6 route add default via "$E2E_HOST_GW6" dev "$E2E_VETH_HOST"
  ip netns exec "$E2E_NS_SERVER" sysctl -q -w net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1

  E2E_HOST_LOG="$E2E_WORK/host.log"
  ip netns exec "$E2E_NS_HOST" "$py" "$E2E_LIB_DIR/peer_listener.py" "$E2E_HOST_PORT" \
    >"$E2E_HOST_LOG" 2>&1 </dev/null &
  e2e_track_pid $!
  E2E_PATH_LOG="$E2E_WORK/path.log"
  ip netns exec "$E2E_NS_SERVER" "$py" "$E2E_LIB_DIR/path_listener.py" "$E2E_VETH_SERVER" \
    "$E2E_HOST_IP" "$E2E_HOST_IP6" >"$E2E_PATH_LOG" 2>&1 </dev/null &
  e2e_track_pid $!
  e2e_wait_file_line "$E2E_HOST_LOG" "listening" 10 && e2e_wait_file_line "$E2E_PATH_LOG" "listening" 10
}

# One TCP connection from the client namespace to the host at address $1
# (IPv4 or IPv6), at most $2 seconds (default 3). True when it was made.
e2e_client_reaches_host() {
  ip netns exec "$E2E_NS_CLIENT" timeout "${2:-3}" \
    bash -c "exec 3<>/dev/tcp/$1/$E2E_HOST_PORT" 2>/dev/null
}

# A server's configuration in its directory $1 (default: the one server of the
# engine tests), listening on port $2 with the tunnel network $3; $4 is the
# login check (a command line; default: the fixed test user); $5, directives
# appended to it.
e2e_write_server_config() {
  local s="${1:-$E2E_WORK/server}" port="${2:-$E2E_OVPN_PORT}" net="${3:-$E2E_VPN_NET}"
  local verify="${4:-}" extra="${5:-}" p="$E2E_WORK/pki"
  mkdir -p "$s/tmp"
  if [ -z "$verify" ]; then
    install -m 0755 "$E2E_LIB_DIR/check_credentials.sh" "$s/check_credentials.sh"
    verify="$s/check_credentials.sh"
  fi
  cat >"$s/server.conf" <<EOF
mode server
tls-server
dev tun
topology subnet
server $net $E2E_VPN_MASK
proto udp
local $E2E_SERVER_IP
port $port
ca $p/ca.crt
cert $p/server.crt
key $p/server.key
dh none
tls-crypt $p/tls-crypt.key
verify-client-cert none
username-as-common-name
script-security 2
auth-user-pass-verify "$verify" via-file
tmp-dir $s/tmp
keepalive 2 10
disable-dco
verb 3
$extra
EOF
}

# Starts an OpenVPN server (arguments as e2e_write_server_config) and waits
# (bounded) until it is ready.
e2e_start_server() {
  local s="${1:-$E2E_WORK/server}" ovpn
  ovpn="$(e2e_which openvpn)"
  e2e_write_server_config "$@"
  e2e_log "starting the OpenVPN server in $s"
  ip netns exec "$E2E_NS_SERVER" "$ovpn" --config "$s/server.conf" >"$s/server.log" 2>&1 </dev/null &
  e2e_track_pid $!
  if ! e2e_wait_file_line "$s/server.log" "Initialization Sequence Completed" 20; then
    e2e_log "the OpenVPN server did not come up; its log:"
    cat "$s/server.log" >&2
    return 1
  fi
}

# A TCP listener in the server namespace: the engine's internet probe target
# (on the veth address) and, on the server's tunnel address, something to
# reach through the tunnel. The namespace holds only addresses made here.
# $1 $2: another address and port to listen on; $3: its log.
e2e_start_probe_listener() {
  local py host="${1:-0.0.0.0}" port="${2:-$E2E_PROBE_PORT}" log="${3:-$E2E_WORK/probe.log}"
  py="$(e2e_python)"
  ip netns exec "$E2E_NS_SERVER" "$py" "$E2E_LIB_DIR/probe_listener.py" \
    "$host" "$port" >"$log" 2>&1 </dev/null &
  e2e_track_pid $!
  e2e_wait_file_line "$log" "listening" 10
}

# The profile the engine connects with, to the server on port $2 (default: the
# one of the engine tests). No script directives: the engine refuses them.
# E2E_PROFILE_REMOTES, when set, holds the remote lines in place of the one
# server's; E2E_PROFILE_TLS_CRYPT=0 leaves the tls-crypt key out.
e2e_write_client_profile() {
  local out="${1:-$E2E_WORK/client.ovpn}" port="${2:-$E2E_OVPN_PORT}" p="$E2E_WORK/pki"
  {
    echo "client"
    echo "dev tun"
    echo "proto udp"
    if [ -n "${E2E_PROFILE_REMOTES:-}" ]; then
      printf '%s\n' "$E2E_PROFILE_REMOTES"
    else
      echo "remote $E2E_SERVER_IP $port"
    fi
    echo "nobind"
    echo "remote-cert-tls server"
    echo "verify-x509-name qvpn-e2e-server name"
    echo "connect-retry 1"
    echo "disable-dco"
    echo "<ca>"; cat "$p/ca.crt"; echo "</ca>"
    if [ "${E2E_PROFILE_TLS_CRYPT:-1}" = 1 ]; then
      echo "<tls-crypt>"; cat "$p/tls-crypt.key"; echo "</tls-crypt>"
    fi
  } >"$out"
  chmod 0644 "$out"
  E2E_PROFILE="$out"
}

# True when the client namespace routes the address $1 (default: the server's
# tunnel address) through a tun device and a TCP connection to it, on port $2
# (default: the probe's), succeeds. (The route test matters: the server
# namespace would also answer that address over the veth.)
e2e_tunnel_carries_traffic() {
  local host="${1:-$E2E_VPN_SERVER_IP}" port="${2:-$E2E_PROBE_PORT}"
  ip -n "$E2E_NS_CLIENT" route get "$host" 2>/dev/null | grep -q ' dev tun' || return 1
  ip netns exec "$E2E_NS_CLIENT" timeout 5 bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null
}

# OpenVPN run bare (not by the engine) in the client namespace with the
# options $4..., its output in the log $1. Returns 0 once the command $3,
# given the log, succeeds; 1 when OpenVPN ended first or $2 seconds passed.
# OpenVPN is left running (its pid in E2E_CLIENT_PID) for the caller's own
# checks; e2e_stop_openvpn_client ends it.
e2e_run_openvpn_client() {
  local log="$1" limit="$2" done_when="$3" i
  shift 3
  ip netns exec "$E2E_NS_CLIENT" "$(e2e_which openvpn)" "$@" >"$log" 2>&1 </dev/null &
  E2E_CLIENT_PID=$!
  e2e_track_pid "$E2E_CLIENT_PID"
  for ((i = 0; i < limit * 10; i++)); do
    "$done_when" "$log" && return 0
    kill -0 "$E2E_CLIENT_PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Ends the OpenVPN of e2e_run_openvpn_client. Its tun device goes with it:
# waited for (bounded), so that what runs next starts clean.
e2e_stop_openvpn_client() {
  local i
  e2e_kill_pid "$E2E_CLIENT_PID"
  for ((i = 0; i < 50; i++)); do
    [ -n "$(e2e_client_tun_devices)" ] || return 0
    sleep 0.1
  done
}

# Everything at once: PKI, namespaces, server, probe target, client profile.
e2e_setup_world() {
  e2e_make_pki
  e2e_make_netns
  e2e_start_server
  e2e_start_probe_listener
  e2e_write_client_profile
}

# Waits until file $1 has a line containing the fixed text $2, at most $3 seconds.
e2e_wait_file_line() {
  local file="$1" text="$2" limit="${3:-10}" i
  for ((i = 0; i < limit * 10; i++)); do
    if [ -f "$file" ] && grep -qF -- "$text" "$file"; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Number of lines of $1 containing $2 (0 when none).
e2e_count_lines() { grep -cF -- "$2" "$1" 2>/dev/null || true; }

# Tun devices in the client namespace, one name per line.
e2e_client_tun_devices() {
  ip -n "$E2E_NS_CLIENT" -o link show type tun 2>/dev/null | awk -F': ' '{print $2}' | cut -d@ -f1
}

e2e_kill_pid() {
  local pid="$1" i
  kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 30; i++)); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

e2e_teardown() {
  local rc=$? pid ns i
  [ "$E2E_TORN_DOWN" = 1 ] && return 0
  E2E_TORN_DOWN=1
  trap - EXIT INT TERM
  if [ -n "$E2E_WATCHDOG_PID" ]; then
    kill "$E2E_WATCHDOG_PID" 2>/dev/null || true
    wait "$E2E_WATCHDOG_PID" 2>/dev/null || true
  fi
  for ((i = ${#E2E_PIDS[@]} - 1; i >= 0; i--)); do
    e2e_kill_pid "${E2E_PIDS[$i]}"
  done
  # Anything still living inside our namespaces was started by us (the
  # engine's OpenVPN, a hook script): end it before the namespaces go.
  for ns in "${E2E_NAMESPACES[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      kill -KILL "$pid" 2>/dev/null || true
    done
  done
  for ns in "${E2E_NAMESPACES[@]}"; do
    ip netns del "$ns" 2>/dev/null || true
  done
  # The veth pair goes with its namespaces; this is only for a half-made setup.
  ip link del "$E2E_VETH_SERVER" 2>/dev/null || true
  if [ -n "$E2E_WORK" ] && [ -d "$E2E_WORK" ]; then
    if [ "${E2E_KEEP:-0}" = 1 ]; then
      e2e_log "keeping $E2E_WORK"
    else
      rm -rf -- "$E2E_WORK"
    fi
  fi
  return "$rc"
}
