#pragma once

// What a connect may start. The program is always the OpenVPN program the
// machine's administrator configured, never one the client chooses; the
// profile is read, checked and copied by the service, and OpenVPN is given
// the copy; the credentials and log files must be plain files.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "interfaces.hpp"
#include "request.hpp"

namespace qvh {

inline constexpr std::size_t kMaxCredentialsBytes = 4096;

// The OpenVPN arguments after the program, in order.
std::vector<std::string> openvpn_arguments(const std::string& config, const std::string& auth,
                                           const std::string& log);

// "openvpn" or "openvpn.exe", in any case: a name that asks for the
// configured program without naming a path. Any other value must resolve to
// the configured program's own file.
bool is_bare_openvpn_name(std::string_view value);

struct CheckedStart {
  std::string program;
  std::vector<std::string> arguments;
  std::unique_ptr<ProfileCopy> profile_copy;  // the file OpenVPN is given as its profile
};

// The start a connect asks for once every check has passed, or the text of
// the first that failed. Nothing is started or stopped here.
std::variant<CheckedStart, std::string> check_connect(const Connect& request,
                                                      const std::optional<std::string>& configured_program,
                                                      ConnectFiles& files);

}  // namespace qvh
