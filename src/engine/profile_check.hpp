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

}  // namespace qvpn::engine
