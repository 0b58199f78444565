#pragma once

// Whether a profile that a client names may be handed to OpenVPN running
// with the service's rights: read the way OpenVPN reads it and held to the
// table of allowed options (openvpn_profile/allowed_options.hpp). The service
// runs as LocalSystem, so key material must be inline (a file named there
// would be read with the service's rights), and what OpenVPN hands on to the
// programs it runs with those rights is held to forms that can mean nothing else.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "allowed_options.hpp"

namespace qvh {

inline constexpr std::size_t kMaxProfileBytes = 1024 * 1024;

// The refusal text ("Refusing OpenVPN profile: ..."), or nothing.
inline std::optional<std::string> profile_refusal(std::string_view profile) {
  return qvpn::openvpn_profile::profile_refusal(profile, qvpn::openvpn_profile::RunsAs::LocalSystem);
}

}  // namespace qvh
