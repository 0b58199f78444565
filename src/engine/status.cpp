/*
 * Maps each VpnStatus to its lower-case wire text.
 */
#include "engine/status.hpp"

namespace qvpn::engine {

std::string_view status_text(VpnStatus s) {
  switch (s) {
    case VpnStatus::Disconnected: return "disconnected";
    case VpnStatus::WaitingNetwork: return "waiting_network";
    case VpnStatus::Connecting: return "connecting";
    case VpnStatus::Connected: return "connected";
  }
  // A value outside the four enumerators, reachable by casting a uint8_t, reads as "disconnected".
  return "disconnected";
}

}  // namespace qvpn::engine
