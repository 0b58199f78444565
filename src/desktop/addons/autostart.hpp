// The start-at-login add-on: an XDG autostart desktop entry under the user's
// configuration directory that starts this program with fixed arguments.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "desktop/addons/addons.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

struct AutostartEntry {
  std::string app_name;                // Name= of the entry
  std::string file_stem;               // the entry's file name without ".desktop"
  std::string executable;              // absolute path of the program
  std::vector<std::string> arguments;  // after the program
};

// $XDG_CONFIG_HOME/autostart, or $HOME/.config/autostart.
Result<std::filesystem::path> autostart_dir();
std::filesystem::path autostart_file(const std::filesystem::path& dir, const AutostartEntry& e);

// The whole entry. Fails when the program path or an argument cannot be
// written into a desktop entry (a control character).
Result<std::string> desktop_entry_text(const AutostartEntry& e);

// The Exec= value of a desktop entry's main group, if it has one.
std::optional<std::string> desktop_entry_exec(std::string_view text);

// True only when the entry exists and its command is this program's current
// one (the executable and arguments of `e`).
Result<bool> autostart_is_enabled(const AutostartEntry& e);
Status autostart_enable(const AutostartEntry& e);
Status autostart_disable(const AutostartEntry& e);

class AutostartAddon final : public Addon {
 public:
  // The file work is small but still I/O: it runs on the runtime's blocking pool.
  AutostartAddon(AutostartEntry entry, Runtime* runtime)
      : entry_(std::move(entry)), runtime_(runtime) {}
  std::string_view family() const override { return "autostart"; }
  bool handle(std::string_view op, CommandCall& call) override;
  const AutostartEntry& entry() const { return entry_; }

 private:
  AutostartEntry entry_;
  Runtime* runtime_;
};

}  // namespace qvpn::desktop
