/*
 * Implements the grant check. command_permitted refuses every call from a page not served by the
 * application and lets the program's own command list through only for the main window. Any other
 * command needs a local capability that names both the calling window and the command.
 * command_known asks the looser question of whether any capability names the command at all,
 * whatever its window or locality.
 */
#include "desktop/shell/grant.hpp"

#include <algorithm>
#include <array>

namespace qvpn::desktop {

std::size_t CommandGrant::entry_count() const {
  std::size_t n = 0;
  for (const auto& c : capabilities) n += c.allow.size();
  return n;
}

bool is_own_command(std::string_view command) {
  // The ten of the command layer, then the three of the secret store.
  static constexpr std::array<std::string_view, 13> kOwn = {
      "vpn_connect",          "vpn_disconnect",          "vpn_status",
      "vpn_prefetch_config",  "vpn_set_kill_switch",     "vpn_kill_switch_enabled",
      "windows_setup_status", "windows_setup_start",     "install_appimage_linux",
      "chmod_exec",           "read_secret",             "write_secret",
      "delete_secret"};
  return std::find(kOwn.begin(), kOwn.end(), command) != kOwn.end();
}

bool command_permitted(const CommandGrant& grant, std::string_view command,
                       std::string_view window_label, bool own_page) {
  if (!own_page) return false;
  // Own commands never reach the capability loop, so a grant entry naming one does not open it to
  // any other window.
  if (is_own_command(command)) return window_label == kMainWindowLabel;
  for (const auto& cap : grant.capabilities) {
    if (!cap.local) continue;
    if (std::find(cap.windows.begin(), cap.windows.end(), window_label) == cap.windows.end()) {
      continue;
    }
    if (cap.allow.find(command) != cap.allow.end()) return true;
  }
  return false;
}

bool command_known(const CommandGrant& grant, std::string_view command) {
  if (is_own_command(command)) return true;
  for (const auto& cap : grant.capabilities)
    if (cap.allow.find(command) != cap.allow.end()) return true;
  return false;
}

}  // namespace qvpn::desktop
