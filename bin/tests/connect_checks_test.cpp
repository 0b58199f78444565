// What a connect may hand to OpenVPN: the profile check's policy and the
// form of Windows paths.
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

// The reader and the table are tested with both programs' policies beside
// them (src/openvpn_profile/tests); here, that the service takes the
// LocalSystem one.
TEST(ProfileCheck, KeyMaterialOnlyInline) {
  // An inline <ca> block keeps its key material in the profile, so nothing is refused and nullopt
  // comes back.
  EXPECT_EQ(profile_refusal("client\n<ca>\nMIIB\n</ca>\n"), std::nullopt);
  EXPECT_EQ(profile_refusal("client\nca C:\\\\keys\\\\ca.pem\n"),
            std::optional<std::string>("Refusing OpenVPN profile: the directive \"ca\" on line 2 names a file; "
                                       "its key material must be inline."));
}

TEST(WindowsPathForm, OnlyPlainFullPathsOnADrive) {
  // Each path is paired with the reason it is refused, or nullopt when it is accepted. A reserved
  // device name counts as one either alone or before an extension, even with a space before the
  // dot ("lpt9 .log"), but not as part of a longer name ("console"). Forward slashes count as
  // separators, and any stream suffix after a colon is refused.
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
  // The streamed path names the failing row.
  for (const auto& [path, why] : table) EXPECT_EQ(windows_path_form_refusal(path), why) << path;
}

TEST(ConfiguredProgram, TheOpenvpnValueIsComparedAsTextOnly) {
  const std::string windows = "C:\\Program Files\\OpenVPN\\bin\\openvpn.exe";
  const std::string linux = "/usr/sbin/openvpn";
  // Each row is (value the client sent, configured program, expected match). A bare "openvpn" or
  // "openvpn.exe" matches in any letter case. A full path matches only when it equals the
  // configured one after letter case, slash direction, "." parts and doubled separators are evened
  // out. ".." parts, trailing separators, relative forms and any other name do not match.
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
    // Both the value and the configured program are printed, so a failing row can be told apart
    // from the others.
    EXPECT_EQ(names_configured_program(value, configured), named) << value << " for " << configured;
  }
}

}  // namespace
}  // namespace qvh
