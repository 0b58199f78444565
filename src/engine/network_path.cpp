/*
 * Builds the display label of a NetworkPath from its interface and gateway.
 */
#include "engine/network_path.hpp"

namespace qvpn::engine {

std::string network_path_label(const NetworkPath& p) {
  if (p.gateway && !p.gateway->empty()) return p.interface + " via " + *p.gateway;
  return p.interface;
}

}  // namespace qvpn::engine
