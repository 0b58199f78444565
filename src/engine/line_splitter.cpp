/*
 * Implements LineSplitter: feed keeps the bytes after the last newline in pending_ across calls,
 * and finish_line trims and repairs every completed line.
 */
#include "engine/line_splitter.hpp"

#include "platform/utf8.hpp"

namespace qvpn::engine {

std::string finish_line(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\n') raw.remove_suffix(1);
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (is_valid_utf8(raw)) return std::string(raw);
  return to_valid_utf8(raw);
}

std::vector<std::string> LineSplitter::feed(std::string_view bytes) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) break;
    std::string_view piece = bytes.substr(start, nl + 1 - start);
    // Example: feeding "a\r\nb" returns ["a"] and keeps "b" pending; a later "c\n" returns ["bc"].
    if (pending_.empty()) {
      out.push_back(finish_line(piece));
    } else {
      pending_.append(piece);
      out.push_back(finish_line(pending_));
      pending_.clear();
    }
    start = nl + 1;
  }
  pending_.append(bytes.substr(start));
  return out;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty()) return std::nullopt;
  std::string line = finish_line(pending_);
  pending_.clear();
  return line;
}

}  // namespace qvpn::engine
