/*
 * Checks how append_windows_argument quotes a single argument and how windows_command_line joins a
 * program with its arguments. The first test compares each argument with its exact quoted form.
 * The second parses a whole line back with split_arguments and expects the same argument list. In
 * that parser, a run of backslashes counts only when a quote follows it: an even run such as 2
 * gives 1 backslash and toggles quoting, and an odd run such as 3 gives 1 backslash and a literal
 * quote.
 */
#include "command_line.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvh {
namespace {

// The C runtime's reading of a command line (the rules CommandLineToArgvW
// follows for arguments after the program), used to check that every
// argument comes back unchanged.
std::vector<std::string> split_arguments(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  // The program: up to the closing quote.
  if (i < line.size() && line[i] == '"') {
    i = line.find('"', 1);
    // If the program's quote is never closed, the whole line counts as the program and no
    // arguments are returned.
    i = i == std::string_view::npos ? line.size() : i + 1;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool in_quotes = false;
    while (i < line.size()) {
      if (!in_quotes && (line[i] == ' ' || line[i] == '\t')) break;
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else if (in_quotes && i + 1 < line.size() && line[i + 1] == '"') {
          arg.push_back('"');
          ++i;
        } else {
          in_quotes = !in_quotes;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        // Backslashes that no quote follows are copied as they are, so C:\dir keeps its single
        // backslashes. A separator outside quotes is left for the outer loop, which ends the
        // argument there.
        if (i < line.size() && (in_quotes || (line[i] != ' ' && line[i] != '\t'))) {
          arg.push_back(line[i]);
          ++i;
        }
      }
    }
    // An empty argument is pushed as well, so the two characters "" come back as an empty string.
    out.push_back(arg);
  }
  return out;
}

TEST(WindowsCommandLine, QuotesAndEscapesOnlyWhereNeeded) {
  const std::vector<std::pair<std::string, std::string>> table = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"C:\\dir\\file.ovpn", "C:\\dir\\file.ovpn"},
      {"C:\\Program Files\\OpenVPN\\", "\"C:\\Program Files\\OpenVPN\\\\\""},
      {"trailing\\", "trailing\\"},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"\"", "\"\\\"\""},
      {"\\\\server\\share", "\\\\server\\share"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const auto& [arg, quoted] : table) {
    std::string line;
    append_windows_argument(line, arg);
    EXPECT_EQ(line, quoted) << arg;
  }
}

TEST(WindowsCommandLine, EveryArgumentRoundTrips) {
  const std::vector<std::string> args = {"--config", "", "C:\\x y\\", "a\"b", "\\\"", "\\\\", "tab\there",
                                         "end\\\\", "q\"\"q", " ", "\\", "--log", "C:\\logs\\a b.log"};
  const std::string line = windows_command_line("C:\\Program Files\\OpenVPN\\bin\\openvpn.exe", args);
  // rfind at position 0 tests for a prefix: the program is quoted because it holds a space, and
  // the empty argument after --config appears as "".
  EXPECT_EQ(line.rfind("\"C:\\Program Files\\OpenVPN\\bin\\openvpn.exe\" --config \"\" ", 0), 0u) << line;
  EXPECT_EQ(split_arguments(line), args);
}

}  // namespace
}  // namespace qvh
