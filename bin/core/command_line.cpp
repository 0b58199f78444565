#include "command_line.hpp"

namespace qvh {

void append_windows_argument(std::string& out, std::string_view arg) {
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string_view::npos;
  if (!quote) {
    out += arg;
    return;
  }
  out.push_back('"');
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // 2n+1 backslashes give n backslashes and a literal quote.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // 2n backslashes before the closing quote give n backslashes.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = "\"";
  line += program;
  line.push_back('"');
  for (const auto& arg : arguments) {
    line.push_back(' ');
    append_windows_argument(line, arg);
  }
  return line;
}

}  // namespace qvh
