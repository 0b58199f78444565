// Splits a byte stream into output lines: up to and including "\n", then one
// trailing "\n" and one "\r" before it removed; a last line without "\n" counts
// at the end of the stream. Lines are repaired to valid UTF-8, never dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvpn::engine {

class LineSplitter {
 public:
  // Appends bytes and returns the lines completed by them.
  std::vector<std::string> feed(std::string_view bytes);
  // The bytes after the last "\n", if any, as a final line.
  std::optional<std::string> finish();

 private:
  std::string pending_;
};

std::string finish_line(std::string_view raw);

}  // namespace qvpn::engine
