#pragma once

// The form of a Windows path that the service hands to OpenVPN or opens
// itself, checked on its text alone. The service runs with high rights and
// its current directory is the system directory, so only a plain full path
// on a drive is taken: no device or network path (opening a client's named
// pipe or share would let the client act with the service's identity), no
// reserved device name, no stream name, nothing relative.

#include <optional>
#include <string>
#include <string_view>

namespace qvh {

// Why `path` has a form the service does not take, or nothing.
std::optional<std::string> windows_path_form_refusal(std::string_view path);

}  // namespace qvh
