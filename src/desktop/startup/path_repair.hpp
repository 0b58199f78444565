// PATH from the user's login shell. A program started from a desktop menu
// inherits the session's minimal PATH; the login shell knows the user's.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qvpn::desktop {

inline constexpr std::string_view kPathStartMarker = "__QVPN_PATH_BEGIN__";
inline constexpr std::string_view kPathEndMarker = "__QVPN_PATH_END__";

// The value of the "PATH=" line between the last start marker and the end
// marker that follows it (the shell's `env` output); nothing when the markers
// or the line are missing or the value is empty. Banners around it are ignored.
std::optional<std::string> extract_marked_path(std::string_view output);

// Runs `shell -l -i -c <env between markers>` with standard input from
// /dev/null, standard error discarded, in a process group of its own that is
// killed when the limit passes. Runs its own event loop on the calling
// thread: call it before any thread exists.
Result<std::string> login_shell_path(const std::string& shell,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));

// Replaces PATH with the login shell's (SHELL). Failures leave PATH alone, silently.
Status repair_path_from_login_shell();

}  // namespace qvpn::desktop
