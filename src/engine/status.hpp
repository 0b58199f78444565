#pragma once

#include <cstdint>
#include <string_view>

namespace qvpn::engine {

enum class VpnStatus : std::uint8_t {
  Disconnected = 0,
  WaitingNetwork = 1,
  Connecting = 2,
  Connected = 3,
};

// "disconnected", "waiting_network", "connecting", "connected": the payload of
// the vpn-status event and the result of the vpn_status command.
std::string_view status_text(VpnStatus s);

}  // namespace qvpn::engine
