#pragma once

// Whether an OpenVPN profile that a client names may be handed to OpenVPN
// running with the service's rights. The profile is read the way OpenVPN
// reads a configuration file (line buffer, quoting and backslash rules, the
// "--" prefix, "setenv opt", inline blocks); a line that could be read
// differently here and there is refused rather than guessed at.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvh {

inline constexpr std::size_t kMaxProfileBytes = 1024 * 1024;

// The words of one configuration line as OpenVPN splits it (a comment ends
// the line), or, in `error`, why OpenVPN would not read the line that way.
std::optional<std::vector<std::string>> split_profile_line(std::string_view line, std::string& error);

// Why the profile may not be used ("directive not allowed on line 3: up",
// ...), or nothing.
std::optional<std::string> profile_refusal(std::string_view profile);

}  // namespace qvh
