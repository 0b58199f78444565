// The internet probe's endpoint a test program is given on its command line,
// IPV4:PORT, checked as strictly as a build checks its own: the engine takes
// an address it cannot parse for "no internet" and would never connect.
#pragma once

#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

struct ProbeEndpoint {
  std::string host;
  std::uint16_t port = 0;
};

inline std::optional<ProbeEndpoint> parse_probe_endpoint(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  in_addr address{};
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return std::nullopt;
  std::string_view digits = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
    return std::nullopt;
  }
  return ProbeEndpoint{std::move(host), static_cast<std::uint16_t>(port)};
}
