#!/usr/bin/env bash
# The Linux twin with a real OpenVPN, between two network namespaces of this
# run's own: a server that pushes domain names, and a profile whose own
# filters would accept them. The helper's OpenVPN drops them; a pushed DNS
# address still arrives. $1: the twin's program. Exit 77: cannot run here.
set -euo pipefail
HELPER="$1"
OPENVPN="$(command -v openvpn || true)"
if [ "$(id -u)" != 0 ] || [ -z "$OPENVPN" ] || ! [ -c /dev/net/tun ]; then
  echo "needs root, openvpn and /dev/net/tun"
  exit 77
fi
ID="qvhpd$$"
DIR="$(mktemp -d /tmp/qvh-pushed.XXXXXX)"
cleanup() {
  for ns in "$ID-s" "$ID-c"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  done
  sleep 0.5
  ip netns del "$ID-s" 2>/dev/null || true
  ip netns del "$ID-c" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
cd "$DIR"

pki() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt -days 2 \
    -subj /CN=ca 2>/dev/null
  local name usage
  for name in server client; do
    usage=serverAuth
    [ "$name" = client ] && usage=clientAuth
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$name.key" -out "$name.csr" \
      -subj "/CN=$name" 2>/dev/null
    printf 'extendedKeyUsage=%s\nkeyUsage=digitalSignature\n' "$usage" >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$name.crt" -days 2 \
      -extfile "$name.ext" 2>/dev/null
  done
}
pki

ip netns add "$ID-s"
ip netns add "$ID-c"
ip link add "$ID-a" type veth peer name "$ID-b"
ip link set "$ID-a" netns "$ID-s"
ip link set "$ID-b" netns "$ID-c"
ip -n "$ID-s" addr add 10.231.0.1/24 dev "$ID-a"
ip -n "$ID-c" addr add 10.231.0.2/24 dev "$ID-b"
for ns in s c; do
  ip -n "$ID-$ns" link set lo up
  ip -n "$ID-$ns" link set "$ID-$([ $ns = s ] && echo a || echo b)" up
done

cat >server.conf <<EOF
dev tun
proto udp
port 11940
server 10.232.0.0 255.255.255.0
topology subnet
ca $DIR/ca.crt
cert $DIR/server.crt
key $DIR/server.key
dh none
verb 3
push "dhcp-option DOMAIN a.example"
push "dhcp-option DOMAIN-SEARCH b.example"
push "dhcp-option ADAPTER_DOMAIN_SUFFIX c.example"
push "dns search-domains d.example"
push "dhcp-option DNS 10.232.0.1"
EOF
{
  printf 'client\ndev tun\nproto udp\nremote 10.231.0.1 11940\nnobind\nremote-cert-tls server\nverb 3\n'
  printf 'pull-filter accept "dhcp-option DOMAIN"\npull-filter accept "dns search-domains"\n'
  for part in ca cert key; do
    file=ca.crt
    [ "$part" = cert ] && file=client.crt
    [ "$part" = key ] && file=client.key
    printf '<%s>\n%s\n</%s>\n' "$part" "$(cat "$file")" "$part"
  done
} >client.ovpn
printf 'user\npass\n' >auth.txt

ip netns exec "$ID-s" "$OPENVPN" --config server.conf >server.log 2>&1 &
ip netns exec "$ID-c" "$HELPER" --listen 127.0.0.1:49877 --openvpn "$OPENVPN" >helper.log 2>&1 &
ask() {
  ip netns exec "$ID-c" python3 - "$1" <<'PY'
import socket, sys, time
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", 49877), timeout=10)
        break
    except OSError:
        time.sleep(0.1)
s.sendall(sys.argv[1].encode() + b"\n")
print(s.makefile().readline().strip())
PY
}
reply="$(ask "{\"cmd\":\"connect\",\"openvpn\":\"openvpn\",\"config\":\"$DIR/client.ovpn\",\"auth\":\"$DIR/auth.txt\",\"log\":\"$DIR/client.log\"}")"
case "$reply" in
  *'"ok":true'*) ;;
  *) echo "FAILED: connect: $reply"; cat helper.log; exit 1 ;;
esac
for _ in $(seq 1 300); do
  grep -q "Initialization Sequence Completed" client.log 2>/dev/null && break
  sleep 0.1
done
ask '{"cmd":"disconnect"}' >/dev/null
status=0
grep -q "Initialization Sequence Completed" client.log || { echo "FAILED: the tunnel did not come up"; status=1; }
for option in "dhcp-option DOMAIN a.example" "dhcp-option DOMAIN-SEARCH b.example" \
  "dhcp-option ADAPTER_DOMAIN_SUFFIX c.example" "dns search-domains d.example"; do
  grep -qF "Pushed option removed by filter: '$option'" client.log || { echo "FAILED: not dropped: $option"; status=1; }
done
if grep -qF "Pushed option removed by filter: 'dhcp-option DNS" client.log; then
  echo "FAILED: a pushed DNS address was dropped too"
  status=1
fi
[ "$status" = 0 ] || cat client.log
exit "$status"
