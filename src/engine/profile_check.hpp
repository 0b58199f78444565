// Whether an OpenVPN profile would make OpenVPN run a program or load code.
//
// OpenVPN runs as root with the profile it is given, and profiles come from
// the network, so the check reads a profile exactly the way OpenVPN reads a
// configuration file: physical lines cut into pieces of OpenVPN's line buffer,
// each piece split into words by its quoting and backslash rules, the leading
// "--" dropped after that, "setenv opt" looked through, and inline blocks
// (<tag> ... </tag>) taken as the option named by their tag. Anything OpenVPN
// itself would refuse to read is refused here too: a line that cannot be read
// the same way here and there is never handed on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qvpn::engine {

// The words of one configuration line as OpenVPN splits it (at most 16; a
// comment ends the line), or why OpenVPN would refuse the line.
Result<std::vector<std::string>> split_openvpn_line(std::string_view line);

// The refusal text for a profile that runs code or cannot be read safely, or
// nothing when the profile may be given to OpenVPN.
std::optional<std::string> profile_refusal(std::string_view profile_text);

// Profiles are a few KiB, read whole. A larger one, downloaded or local, is
// refused: its end would go unchecked.
inline constexpr std::size_t kLargestProfile = std::size_t{16} << 20;
inline constexpr std::string_view kProfileTooLarge =
    "Refusing OpenVPN profile: it is larger than 16 MiB.";

// The same check of a local profile file, read whole (blocking: run it off
// the runtime's threads). A file that cannot be read (a directory, say) is
// left for OpenVPN to reject.
Status check_profile_file(const std::string& path);

}  // namespace qvpn::engine
