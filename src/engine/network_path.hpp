#pragma once

#include <optional>
#include <string>

namespace qvpn::engine {

// The machine's physical default route.
struct NetworkPath {
  std::string interface;
  std::optional<std::string> gateway;

  // An absent gateway never equals a present one, not even an empty one.
  friend bool operator==(const NetworkPath&, const NetworkPath&) = default;
};

// "eth0 via 192.168.1.1", or "eth0" when the gateway is absent or empty.
std::string network_path_label(const NetworkPath& p);

}  // namespace qvpn::engine
