#pragma once

// A text as a JSON string, for building requests in tests (paths and the
// like: only the double quote and the backslash need escaping).
#include <string>

namespace qvh::testing {

inline std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace qvh::testing
