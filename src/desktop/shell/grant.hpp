// Which commands a page may call: the application's resolved grant, checked
// for every call before anything runs.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvpn::desktop {

inline constexpr std::string_view kMainWindowLabel = "main";

struct Capability {
  std::string identifier;
  std::vector<std::string> windows;   // labels, matched exactly
  bool local = true;                  // applies to the application's own pages only
  std::set<std::string, std::less<>> allow;  // commands and scope entries
};

struct CommandGrant {
  std::vector<Capability> capabilities;
  // All allowed entries over every capability (commands and scopes).
  std::size_t entry_count() const;
};

// The program's own commands: the ten of the command layer and the three of
// the secret store.
bool is_own_command(std::string_view command);

// The check itself, a pure function. A page not served by the application
// may call nothing. The program's own commands need no grant entry but are
// open only to the window "main"; every other command needs an entry of a
// capability that names the calling window.
bool command_permitted(const CommandGrant& grant, std::string_view command,
                       std::string_view window_label, bool own_page);

// Whether the program knows the command at all: one of its own, or named by
// any capability. An unknown command is answered as unknown, not as refused.
bool command_known(const CommandGrant& grant, std::string_view command);

}  // namespace qvpn::desktop
