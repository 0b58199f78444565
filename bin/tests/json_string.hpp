#pragma once

// A text as a JSON string, for building requests in tests (paths and the
// like), with the service's own escaping.
#include <string>
#include <string_view>

#include "reply.hpp"

namespace qvh::testing {

inline std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace qvh::testing
