#include "windows_path.hpp"

#include <array>

namespace qvh {

namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper_name) {
  if (text.size() != upper_name.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (upper(text[k]) != upper_name[k]) return false;
  }
  return true;
}

// CON, NUL, COM1 and the like name devices in every directory, with any
// extension, and whatever trailing dots and spaces follow.
bool is_device_name(std::string_view component) {
  // Only the text before the first dot counts, with trailing spaces dropped, so "nul .txt" gives
  // "nul " and then NUL.
  std::string_view base = component.substr(0, component.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  static constexpr std::array<std::string_view, 6> kNames = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (auto name : kNames) {
    if (equals_upper(base, name)) return true;
  }
  if (base.size() == 4 && (equals_upper(base.substr(0, 3), "COM") || equals_upper(base.substr(0, 3), "LPT")) &&
      base[3] >= '0' && base[3] <= '9') {
    return true;
  }
  // COM and LPT with a superscript one, two or three (UTF-8 C2 B9, C2 B2, C2 B3).
  if (base.size() == 5 && (equals_upper(base.substr(0, 3), "COM") || equals_upper(base.substr(0, 3), "LPT")) &&
      base[3] == '\xC2' && (base[4] == '\xB9' || base[4] == '\xB2' || base[4] == '\xB3')) {
    return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> windows_path_form_refusal(std::string_view path) {
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) return "a device or network path";
  if (path.size() >= 4 && is_separator(path[0]) && path[1] == '?' && path[2] == '?' && is_separator(path[3])) {
    return "a device or network path";
  }
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && is_separator(path[2]);
  if (!drive) return "not a full path on a drive";
  std::size_t start = 3;
  // The bound is inclusive, so a trailing separator yields one last empty component; starting at 3
  // skips the drive's own colon, so C:\a\b:x is refused only for b:x.
  while (start <= path.size()) {
    std::size_t end = start;
    while (end < path.size() && !is_separator(path[end])) ++end;
    const std::string_view component = path.substr(start, end - start);
    if (component.find(':') != std::string_view::npos) return "a path with a stream name";
    if (is_device_name(component)) return "a device path";
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace qvh
