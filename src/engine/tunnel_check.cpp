/*
 * Reads what the machine reports about a tun device and judges the tunnel from it:
 * route_get_device takes the device out of `ip route get` output, flags_say_up reads the up bit of
 * a sysfs flags file, and has_global_ipv6 scans /proc/net/if_inet6 lines. These give the kinds of
 * values TunnelFacts holds, and tunnel_verdict turns those facts into the first reason the tunnel
 * is missing, or none.
 */
#include "engine/tunnel_check.hpp"

#include <cstdlib>
#include <sstream>

namespace qvpn::engine {

std::optional<std::string> tunnel_verdict(const std::string& device, const TunnelFacts& facts) {
  if (device.empty()) return "OpenVPN named no tun device";
  if (!facts.device_up) return "the tun device " + device + " is not up";
  for (const auto& r : facts.routes) {
    if (!r.device) return "the kernel has no route for " + r.address;
    if (*r.device != device)
      return "the kernel sends traffic for " + r.address + " by " + *r.device + ", not by " +
             device;
  }
  return std::nullopt;
}

std::optional<std::string> route_get_device(std::string_view ip_output) {
  // Without a newline find gives npos, and substr then keeps the whole text.
  std::string_view first = ip_output.substr(0, ip_output.find('\n'));
  std::istringstream words{std::string(first)};
  std::string w;
  while (words >> w) {
    if (w == "dev") {
      // A "dev" that is the last word names no device.
      if (words >> w) return w;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

bool flags_say_up(std::string_view flags_file) {
  std::string text(flags_file);
  char* end = nullptr;
  // Base 16 accepts the "0x" prefix: "0x1091\n" parses as 0x1091, whose lowest bit is set.
  unsigned long v = std::strtoul(text.c_str(), &end, 16);
  // No digits parsed (an empty or garbled file) counts as down.
  if (end == text.c_str()) return false;
  return (v & 0x1u) != 0;  // IFF_UP
}

bool has_global_ipv6(std::string_view if_inet6, std::string_view device) {
  // "<address> <ifindex> <prefix length> <scope> <flags> <name>", scope 00 global.
  std::istringstream lines{std::string(if_inet6)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string addr, index, plen, scope, flags, name;
    // Lines with fewer than six fields are skipped, not treated as an error.
    if (!(f >> addr >> index >> plen >> scope >> flags >> name)) continue;
    if (name == device && scope == "00") return true;
  }
  return false;
}

}  // namespace qvpn::engine
