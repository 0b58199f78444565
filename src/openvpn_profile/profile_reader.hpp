// An OpenVPN profile read the way OpenVPN 2.6 reads a configuration file.
//
// Profiles come from the network and OpenVPN runs with more rights than the
// profile's author, so the programs decide on the options exactly as OpenVPN
// will see them: physical lines cut into the pieces of OpenVPN's line buffer,
// each piece a C string (it ends at a NUL byte), split into words by its
// quoting and backslash rules, the leading "--" dropped after that,
// "setenv opt" looked through, inline blocks (<tag> ... </tag>) taken as the
// option named by their tag, and the options of a <connection> block read in
// its place. A line that could be read differently here and there is
// reported, never guessed at.
//
// No dependency beyond the standard library: the desktop program and the
// Windows helper (cross-built with mingw-w64) both build it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvpn::openvpn_profile {

// One option as OpenVPN will be handed it.
struct Directive {
  // As OpenVPN matches it: "--" dropped, "setenv opt" looked through, letter
  // case as written.
  std::string name;
  // Its arguments; for an inline block, the block's text as the one argument.
  std::vector<std::string> args;
  // The physical line of the option, or of an inline block's opening tag.
  int line = 0;
  bool inline_block = false;
};

// A line OpenVPN would refuse or could read otherwise, and why.
struct Unreadable {
  int line = 0;
  std::string why;
};

struct Profile {
  // In the order of the file; a <connection> block's options in its place.
  std::vector<Directive> directives;
  // Reading stops at the first unreadable line.
  std::optional<Unreadable> unreadable;
};

Profile read_profile(std::string_view text);

// The words of one configuration line as OpenVPN splits it (at most 16; a
// comment ends the line), or, in `error`, why OpenVPN would refuse the line.
struct LineWords {
  std::vector<std::string> words;
  std::string error;
};
LineWords split_line(std::string_view line);

// Whether two names are the same but for the letter case of ASCII letters.
bool same_letters(std::string_view a, std::string_view b);

}  // namespace qvpn::openvpn_profile
