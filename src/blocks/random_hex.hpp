// Random names and tokens: bytes from the kernel's random source, as hex.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace qvpn::addons {

// `bytes` random bytes as twice as many lower-case hex digits, or nullopt
// (errno says why) when the kernel cannot give them. What a caller does
// without them is its own decision: a file name can fall back, a secret cannot.
std::optional<std::string> random_hex(std::size_t bytes);

}  // namespace qvpn::addons
