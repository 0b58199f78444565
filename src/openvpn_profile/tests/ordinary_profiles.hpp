// Client profiles written the way providers ship them, key material inline:
// the table passes each, and each starts OpenVPN in both programs' tests.
#pragma once

#include <string>
#include <vector>

namespace qvpn::openvpn_profile::samples {

inline std::vector<std::string> ordinary_profiles() {
  const std::string keys =
      "<ca>\n-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n</ca>\n"
      "<cert>\n-----BEGIN CERTIFICATE-----\nMIIC\n-----END CERTIFICATE-----\n</cert>\n"
      "<key>\n-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n</key>\n";
  return {
      "client\ndev tun\nproto udp\nremote vpn.example 1194\nresolv-retry infinite\nnobind\n"
      "persist-key\npersist-tun\nremote-cert-tls server\ncipher AES-256-GCM\nauth SHA256\n"
      "verb 3\nauth-user-pass\n" + keys + "key-direction 1\n<tls-auth>\n-----BEGIN OpenVPN Static key V1-----\n"
      "00ff\n-----END OpenVPN Static key V1-----\n</tls-auth>\n",
      "client\r\ndev tun\r\nproto tcp-client\r\nremote 198.18.0.1 443\r\nhttp-proxy proxy.example 3128 auto-nct\r\n"
      "http-proxy-retry\r\nscript-security 2\r\nsetenv CLIENT_CERT 0\r\nauth-user-pass\r\nauth-nocache\r\n"
      "auth-retry nointeract\r\nverify-x509-name vpn.example name\r\ntls-version-min 1.2\r\n"
      "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305\r\ndata-ciphers-fallback AES-256-CBC\r\n"
      "<ca>\r\nMIIB\r\n</ca>\r\n<tls-crypt>\r\n00ff\r\n</tls-crypt>\r\n",
      "client\ndev tun\nremote-random\n<connection>\nremote a.vpn.example 1194 udp\nexplicit-exit-notify 2\n"
      "</connection>\n<connection>\nremote b.vpn.example 443 tcp-client\nhttp-proxy 10.0.0.1 8080\n"
      "<http-proxy-user-pass>\nuser\npass\n</http-proxy-user-pass>\n</connection>\n"
      "pull-filter ignore \"route-ipv6\"\nroute-nopull\nroute 10.0.0.0 255.0.0.0\nredirect-gateway def1 bypass-dhcp\n"
      "dhcp-option DNS 10.8.0.1\nblock-outside-dns\ntun-mtu 1500\nmssfix 1450\nfragment 1300\nsndbuf 0\nrcvbuf 0\n"
      "keepalive 10 60\nping-restart 0\ncompress lz4-v2\ncomp-lzo no\nallow-compression no\nreneg-sec 0\n"
      "ignore-unknown-option block-outside-dns\nsetenv opt block-outside-dns\npush-peer-info\nmute 20\n"
      "mute-replay-warnings\nuser nobody\ngroup nogroup\n" + keys,
      "dev tun\nifconfig 10.8.0.2 10.8.0.1\nremote 198.18.0.1\n<secret>\n00ff\n</secret>\n",
      "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\nremote-cert-tls server\n"
      "verify-x509-name vpn.example name\nconnect-retry 1\ndisable-dco\n" + keys,
      // Peer information, OpenVPN's own switches, and the resolver's settings.
      "setenv FORWARD_COMPATIBLE 1\nclient\nserver-poll-timeout 4\nnobind\nremote vpn.example 1194 udp\n"
      "dev tun\ndev-type tun\nremote-cert-tls server\npush-peer-info\nsetenv PUSH_PEER_INFO\n"
      "setenv UV_CLIENT_VERSION 3\nsetenv IV_GUI_VER \"Quelmar VPN 0.2.2\"\ndhcp-option DOMAIN corp.example\n"
      "dhcp-option DOMAIN-SEARCH corp.example\ndhcp-option DNS 10.8.0.1\ndhcp-option DNS6 fd00::53\n"
      "dns search-domains corp.example\ndns server 0 address 10.8.0.1 [fd00::53]:53\n" + keys,
  };
}

}  // namespace qvpn::openvpn_profile::samples
