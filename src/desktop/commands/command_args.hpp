// Reading the JSON arguments of the program's commands, with the error texts
// the page shows word for word.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qvpn::desktop {

struct KillSwitchArgs {
  bool enabled = false;
  std::optional<std::string> config_path;
  friend bool operator==(const KillSwitchArgs&, const KillSwitchArgs&) = default;
};

struct WindowsSetupStatus {
  bool supported = false;
  bool ready = true;
  bool openvpn_installed = true;
  bool helper_running = true;
  std::string message = "Windows setup is not required on this platform.";
};

// The value as the JSON reader names it in a type error: "null",
// "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json_value(const nlohmann::json& v);
std::string invalid_type(const nlohmann::json& v, std::string_view expected);

// "invalid args `<key>` for command `<command>`: <reason>"
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);

// One required text argument.
Result<std::string> arg_string(const nlohmann::json& args, std::string_view key,
                               std::string_view command);

// KillSwitchArgs from its JSON value (object or two-element array); the
// error is the JSON reader's text alone.
Result<KillSwitchArgs> parse_kill_switch_args(const nlohmann::json& v);
// The `args` argument of vpn_set_kill_switch, with the full error text.
Result<KillSwitchArgs> arg_kill_switch(const nlohmann::json& args, std::string_view command);

// In field order.
nlohmann::ordered_json to_json(const WindowsSetupStatus& s);

}  // namespace qvpn::desktop
