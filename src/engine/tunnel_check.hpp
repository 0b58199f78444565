// Whether the tunnel OpenVPN reports is there: its device up, and the
// kernel's routes to the internet through it. OpenVPN's word alone is no
// proof: a line can lie, and a route of the local network can take the
// traffic elsewhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvpn::engine {

// One lookup of the kernel's route for an address: the device the kernel
// sends it by, none when it has no route.
struct RouteLookup {
  std::string address;
  std::optional<std::string> device;
};

// What the machine says about a tun device.
struct TunnelFacts {
  bool device_up = false;
  // The device has a global IPv6 address: the tunnel carries IPv6, so IPv6
  // to the internet must go through it too.
  bool device_has_ipv6 = false;
  std::vector<RouteLookup> routes;
};

// Addresses looked up: one in each half of the IPv4 space (what OpenVPN's
// def1 routes cover, and what a local network's narrower routes would take
// away), and one of the IPv6 internet when the tunnel carries IPv6.
inline constexpr std::string_view kTunnelCheckIpv4[] = {"64.0.0.1", "160.0.0.1"};
inline constexpr std::string_view kTunnelCheckIpv6 = "2001:db8::1";

// Why the tunnel is not there, or nothing when it is: `device` (the one
// OpenVPN named; empty when it named none) is up and every lookup goes by it.
std::optional<std::string> tunnel_verdict(const std::string& device, const TunnelFacts& facts);

// The device of `ip route get` output ("64.0.0.1 via 10.8.0.1 dev tun0 src
// ..."): the word after "dev" on the first line.
std::optional<std::string> route_get_device(std::string_view ip_output);

// The IFF_UP bit of a /sys/class/net/<dev>/flags file ("0x1091\n").
bool flags_say_up(std::string_view flags_file);

// Whether /proc/net/if_inet6 lists a global address of `device`.
bool has_global_ipv6(std::string_view if_inet6, std::string_view device);

}  // namespace qvpn::engine
