/*
 * Reads command arguments out of JSON and builds the error texts the page shows. arg_string and
 * arg_kill_switch treat a non-object args value the same as a missing key. They wrap every failure
 * as "invalid args `key` for command `name`: reason". The reason is either a missing-key phrase or
 * a type or length text built by describe_json_value and invalid_type.
 */
#include "desktop/commands/command_args.hpp"

namespace qvpn::desktop {

using nlohmann::json;

// Signed and unsigned integers read the same. A string is dumped with its quotes, and the replace
// handler keeps invalid UTF-8 from throwing. Any other type is just "value".
std::string describe_json_value(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case json::value_t::string:
      return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json_value(v) + ", expected " + std::string(expected);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

namespace {

// For key "username" and command "vpn_connect" this gives "invalid args `username` for command
// `vpn_connect`: command vpn_connect missing required key username".
std::string missing_key(std::string_view key, std::string_view command) {
  return invalid_args(key, command,
                      "command " + std::string(command) + " missing required key " +
                          std::string(key));
}

}  // namespace

Result<std::string> arg_string(const json& args, std::string_view key, std::string_view command) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) return Err(missing_key(key, command));
  if (!it->is_string()) return Err(invalid_args(key, command, invalid_type(*it, "a string")));
  return it->get<std::string>();
}

namespace {

// A text or null (absent) for config_path.
Result<std::optional<std::string>> optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return Err(invalid_type(v, "a string"));
  return std::optional<std::string>(v.get<std::string>());
}

constexpr std::string_view kRecord = "struct KillSwitchArgs";
constexpr std::string_view kRecordLen = "struct KillSwitchArgs with 2 elements";

}  // namespace

// The checks run in a fixed order, and the first failure is the only one reported. That order is:
// both config_path and configPath present, then a non-boolean enabled, then a bad path value, then
// a missing enabled. A null path leaves config_path empty.
Result<KillSwitchArgs> parse_kill_switch_args(const json& v) {
  KillSwitchArgs out;
  if (v.is_object()) {
    auto snake = v.find("config_path");
    auto camel = v.find("configPath");
    if (snake != v.end() && camel != v.end()) return Err("duplicate field `config_path`");
    auto en = v.find("enabled");
    if (en != v.end() && !en->is_boolean()) return Err(invalid_type(*en, "a boolean"));
    auto cp = snake != v.end() ? snake : camel;
    if (cp != v.end()) {
      auto t = optional_text(*cp);
      if (!t) return Err(t.error());
      out.config_path = std::move(t).value();
    }
    if (en == v.end()) return Err("missing field `enabled`");
    out.enabled = en->get<bool>();
    return out;
  }
  if (v.is_array()) {
    // Element checks come before the length checks, so ["x"] reports the type error. [true] gives
    // "invalid length 1, expected struct KillSwitchArgs with 2 elements", and [true,null,1] gives
    // "invalid length 3, expected fewer elements in array".
    const std::size_t n = v.size();
    auto length = [&] { return "invalid length " + std::to_string(n) + ", expected "; };
    if (n < 1) return Err(length() + std::string(kRecordLen));
    if (!v[0].is_boolean()) return Err(invalid_type(v[0], "a boolean"));
    out.enabled = v[0].get<bool>();
    if (n < 2) return Err(length() + std::string(kRecordLen));
    auto t = optional_text(v[1]);
    if (!t) return Err(t.error());
    out.config_path = std::move(t).value();
    if (n > 2) return Err(length() + "fewer elements in array");
    return out;
  }
  // A string "x" here gives "invalid type: string \"x\", expected struct KillSwitchArgs".
  return Err(invalid_type(v, kRecord));
}

Result<KillSwitchArgs> arg_kill_switch(const json& args, std::string_view command) {
  auto it = args.is_object() ? args.find("args") : args.end();
  if (!args.is_object() || it == args.end()) return Err(missing_key("args", command));
  auto r = parse_kill_switch_args(*it);
  // The bare parse reason is wrapped with the key and the command name.
  if (!r) return Err(invalid_args("args", command, r.error()));
  return r;
}

nlohmann::ordered_json to_json(const WindowsSetupStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["supported"] = s.supported;
  j["ready"] = s.ready;
  j["openvpn_installed"] = s.openvpn_installed;
  j["helper_running"] = s.helper_running;
  j["message"] = s.message;
  return j;
}

}  // namespace qvpn::desktop
