#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvh {

// Appends one argument to a Windows command line so that the C runtime's
// parser (and CommandLineToArgvW) gives it back unchanged: quoted when it is
// empty or holds a space, tab, line feed, vertical tab or double quote; inner
// quotes and the backslashes before them escaped.
void append_windows_argument(std::string& command_line, std::string_view argument);

// The whole command line: the program always in quotes (a Windows file name
// cannot hold one), then each argument after a space.
std::string windows_command_line(std::string_view program, const std::vector<std::string>& arguments);

}  // namespace qvh
