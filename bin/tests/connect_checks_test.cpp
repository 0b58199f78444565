// What a connect may hand to OpenVPN: the profile check, read as OpenVPN
// reads a configuration file, and the form of Windows paths.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "openvpn_start.hpp"
#include "profile_check.hpp"
#include "windows_path.hpp"

namespace qvh {
namespace {

TEST(ProfileCheck, RefusesWhatRunsCodeOrLeavesTheServiceInEveryForm) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"up /tmp/x.sh\n", "directive not allowed on line 1: up"},
      {"client\n--down x\n", "directive not allowed on line 2: down"},
      {"\"route-up\" x\n", "directive not allowed on line 1: route-up"},
      {"'ipchange' x\n", "directive not allowed on line 1: ipchange"},
      {"UP x\n", "directive not allowed on line 1: up"},
      {"Plugin x.dll\n", "directive not allowed on line 1: plugin"},
      {"setenv opt tls-verify x\n", "directive not allowed on line 1: tls-verify"},
      {"setenv opt setenv opt learn-address x\n", "directive not allowed on line 1: learn-address"},
      {"  \tauth-user-pass-verify x via-env\r\n", "directive not allowed on line 1: auth-user-pass-verify"},
      {"\xEF\xBB\xBF" "client-connect x\n", "directive not allowed on line 1: client-connect"},
      {"script-security 2\n", "directive not allowed on line 1: script-security"},
      {"script-security 99999999999999999999\n", "directive not allowed on line 1: script-security"},
      {"win-sys C:\\\\evil\n", "directive not allowed on line 1: win-sys"},
      {"dns-updown C:\\\\x.bat\n", "directive not allowed on line 1: dns-updown"},
      {"daemon\n", "directive not allowed on line 1: daemon"},
      {"management 127.0.0.1 7505\n", "directive not allowed on line 1: management"},
      {"config other.ovpn\n", "directive not allowed on line 1: config"},
      {"log C:\\\\x\n", "directive not allowed on line 1: log"},
      {"log-append C:\\\\x\n", "directive not allowed on line 1: log-append"},
      {"writepid C:\\\\x\n", "directive not allowed on line 1: writepid"},
      {"status C:\\\\x\n", "directive not allowed on line 1: status"},
      {"<up>\nx\n</up>\n", "directive not allowed on line 1: up"},
      {"<Plugin>\nx\n</Plugin>\n", "directive not allowed on line 1: plugin"},
      {"client\n<connection>\nremote a\nup x\n</connection>\n", "directive not allowed on line 4: up"},
      {"<script-security>\n2\n</script-security>\n", "directive not allowed on line 1: script-security"},
      {"client\n" + std::string(300, 'x') + "\n", "line 2 cannot be read safely: it is longer than 255 bytes"},
      {"remote \"a\n", "line 1 cannot be read safely: no closing quotation (\")"},
      {"remote a\\x\n", "line 1 cannot be read safely: a backslash that escapes nothing"},
      {"<ca>\nabc\n", "line 1 cannot be read safely: the inline block <ca> has no end tag"},
  };
  for (const auto& [profile, message] : refused) {
    EXPECT_EQ(profile_refusal(profile), std::optional<std::string>(message)) << profile;
  }
  const std::vector<std::string> accepted = {
      "",
      "client\ndev tun\nremote vpn.example 1194\n",
      "# up x\n; down y\n",
      "script-security 1\nscript-security x\n",
      "dns-updown disable\ndns-updown force\n",
      "setenv FOO up\nsetenv opt block-outside-dns\n",
      "remote up 1194\n",
      "<ca>\nup x\n</ca>\n",
      "auth-user-pass\nverb 3\n",
  };
  for (const auto& profile : accepted) EXPECT_EQ(profile_refusal(profile), std::nullopt) << profile;
}

TEST(WindowsPathForm, OnlyPlainFullPathsOnADrive) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> table = {
      {"C:\\Users\\me\\vpn\\a.ovpn", std::nullopt},
      {"d:/vpn/a b.log", std::nullopt},
      {"C:\\", std::nullopt},
      {"C:\\con.d\\a.log", "a device path"},
      {"C:\\console\\a.log", std::nullopt},
      {"\\\\.\\pipe\\x", "a device or network path"},
      {"\\\\?\\C:\\x.log", "a device or network path"},
      {"\\\\server\\share\\x.log", "a device or network path"},
      {"//server/share/x.log", "a device or network path"},
      {"\\??\\C:\\x.log", "a device or network path"},
      {"a.log", "not a full path on a drive"},
      {"C:a.log", "not a full path on a drive"},
      {"\\dir\\a.log", "not a full path on a drive"},
      {"", "not a full path on a drive"},
      {"C:\\x\\a.log:stream", "a path with a stream name"},
      {"C:\\x\\a.log::$DATA", "a path with a stream name"},
      {"C:\\x\\NUL.log", "a device path"},
      {"C:\\x\\con", "a device path"},
      {"C:\\x\\COM1.txt\\a.log", "a device path"},
      {"C:\\x\\lpt9 .log", "a device path"},
      {"C:\\x\\CONOUT$", "a device path"},
      {"C:\\x\\COM\xC2\xB9.log", "a device path"},
  };
  for (const auto& [path, why] : table) EXPECT_EQ(windows_path_form_refusal(path), why) << path;
}

TEST(ConfiguredProgram, TheOpenvpnValueIsComparedAsTextOnly) {
  const std::string windows = "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe";
  const std::string linux = "/usr/sbin/openvpn";
  const std::vector<std::tuple<std::string, std::string, bool>> table = {
      {"openvpn", windows, true},
      {"OpenVPN.EXE", linux, true},
      {windows, windows, true},
      {"c:/program files/openvpn/bin/OPENVPN.EXE", windows, true},
      {"C:\\Program Files\\.\\OpenVPN\\\\bin\\openvpn.exe", windows, true},
      {linux, linux, true},
      {"/usr//sbin/./openvpn", linux, true},
      // Nothing is resolved, so nothing the client made can lead elsewhere.
      {"C:\\Program Files\\OpenVPN\\x\\..\\bin\\openvpn.exe", windows, false},
      {"/usr/local/sbin/../../sbin/openvpn", linux, false},
      {"Program Files\\OpenVPN\\bin\\openvpn.exe", windows, false},
      {"usr/sbin/openvpn", linux, false},
      {windows + "\\", windows, false},
      {linux + "/", linux, false},
      {"", linux, false},
      {"openvpn2", linux, false},
      {"openvpn.com", windows, false},
      {"./openvpn", linux, false},
      {"openvpn.exe ", windows, false},
      {"C:\\Windows\\System32\\cmd.exe", windows, false},
      {"/usr/sbin/openvpn2", linux, false},
  };
  for (const auto& [value, configured, named] : table) {
    EXPECT_EQ(names_configured_program(value, configured), named) << value << " for " << configured;
  }
}

}  // namespace
}  // namespace qvh
