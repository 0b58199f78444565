// Whether an OpenVPN profile may be given to the engine's OpenVPN: read the
// way OpenVPN reads it and held to the table of allowed options (see
// openvpn_profile/allowed_options.hpp). OpenVPN runs with the user's rights
// here, so key material may also name a file that OpenVPN reads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qvpn::engine {

// The refusal text for a profile that may not be given to OpenVPN, or nothing.
std::optional<std::string> profile_refusal(std::string_view profile_text);

// Profiles are a few KiB, read whole. A larger one, downloaded or local, is
// refused: its end would go unchecked.
inline constexpr std::size_t kLargestProfile = std::size_t{16} << 20;
inline constexpr std::string_view kProfileTooLarge =
    "Refusing OpenVPN profile: it is larger than 16 MiB.";

// The same check of a local profile file, read whole (blocking: run it off
// the runtime's threads). Only a regular file is a profile: a directory, a
// FIFO, a device (/dev/stdin) or a socket is refused. A file that cannot be
// opened is left for OpenVPN to reject.
Status check_profile_file(const std::string& path);

}  // namespace qvpn::engine
