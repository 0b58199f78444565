// The engine's fixed platform facts. The production program always uses these
// defaults; only tests and benchmarks construct other values.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qvpn::engine {

using std::chrono::milliseconds;

struct EngineConfig {
  // OpenVPN program candidates, tried in order.
  std::string openvpn_system_path = "/usr/lib/quelmar-vpn/openvpn";
  std::string openvpn_resource = "bin/openvpn-x86_64-unknown-linux-gnu";
  // The installed program's resource directory (from the shell's resolver);
  // absent when it cannot be resolved.
  std::optional<std::string> resource_dir;
  // Source tree of a development build (where openvpn_resource may also be).
  std::optional<std::string> dev_resource_dir;
  std::string openvpn_fallback = "openvpn";

  // Privileged kill-switch helper and system programs.
  std::string helper_path = "/usr/libexec/quelmar-vpn/quelmar-vpn-helper";
  std::string pkexec_program = "pkexec";
  std::string nft_program = "nft";
  std::string nft_fallback_path = "/usr/sbin/nft";
  std::string ip_program = "ip";
  std::string sys_class_net = "/sys/class/net";
  std::string proc_if_inet6 = "/proc/net/if_inet6";

  // Internet probe. (The desktop program's build may set another endpoint:
  // QVPN_PROBE_ENDPOINT.)
  std::string probe_host = "1.1.1.1";
  std::uint16_t probe_port = 443;
  milliseconds probe_timeout{3000};

  // Profile download.
  milliseconds http_connect_timeout{4000};
  milliseconds http_total_timeout{12000};
  std::optional<std::string> extra_ca_pem;  // tests only

  // Session and stop.
  std::uint64_t connect_timeout_ms = 10000;
  // A restart of OpenVPN's own (after the tunnel was up) that has not brought
  // it up again this long after its last restart line is given up, and the
  // tunnel rebuilt as after a network change: longer than OpenVPN's own
  // handshake window (60 s), so that each server it turns to gets a whole one.
  std::uint64_t restart_timeout_ms = 90000;
  milliseconds sigterm_grace{5000};
  milliseconds stop_wait{8000};
  milliseconds stop_poll{100};
  milliseconds exit_drain{2000};  // lines still in the pipes when OpenVPN exits

  // System programs (ip, nft) get this limit, then are killed.
  milliseconds system_program_limit{5000};
  // The kill-switch helper's direct run gets this limit, then is killed with
  // its process group. (Through pkexec it waits for the user's answer.)
  milliseconds helper_limit{10000};

  // Health watcher.
  // (The 3 s loss and 20 s change windows after connecting are fixed rules of
  // the tick's decision, not timings.)
  milliseconds watcher_tick{500};
  milliseconds resume_gap{15000};
  int reconnect_attempts = 3;
  milliseconds reconnect_spacing{3000};
  milliseconds wait_pass{1000};
};

}  // namespace qvpn::engine
