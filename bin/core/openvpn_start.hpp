#pragma once

// What a connect may start. The program is always the OpenVPN program the
// machine's administrator configured, never one the client chooses. The
// profile and the credentials are read with the client's rights and copied
// into the service's folder, the profile once it has been checked; OpenVPN
// is given the copies, and the log file, opened with the client's rights, as
// its standard output: it opens no path the client named.

#include <atomic>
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

// The OpenVPN arguments after the program, in order, for the service's
// copies of the profile and the credentials. Pushed domain names, which an
// older OpenVPN writes unchecked on the command lines of the programs it
// runs with the service's rights, are dropped by filters that come before
// the profile's own: the first filter an option matches decides.
std::vector<std::string> openvpn_arguments(const std::string& config, const std::string& auth);

// "openvpn" or "openvpn.exe", in any case: a name that asks for the
// configured program without naming a path.
bool is_bare_openvpn_name(std::string_view value);

// Whether the `openvpn` value names the configured program: by its text
// alone (ASCII case and the kind of separator aside, "." parts dropped), so
// the service opens nothing to decide it. The configured program is what
// runs either way.
bool names_configured_program(std::string_view value, std::string_view configured);

struct CheckedStart {
  std::string program;
  std::vector<std::string> arguments;
  std::unique_ptr<ProfileCopy> profile_copy;      // the file OpenVPN is given as its profile
  std::unique_ptr<ProfileCopy> credentials_copy;  // and as its credentials file
  std::unique_ptr<OutputFile> log;                // its standard output and error
};

// Checks that open nothing: NUL characters, the program, the form of the
// paths. The text of the first that failed, or nothing.
std::optional<std::string> connect_refusal(const Connect& request, const std::optional<std::string>& configured_program,
                                           ConnectFiles& files);

// For a request that connect_refusal passed, with the configured `program`:
// the start it asks for once the checks of its files have passed, or the
// text of the first that failed: the files read and opened through `client`,
// the copies made. Nothing is started or stopped here. Once `abandoned` is
// set no log is opened and no copy made.
std::variant<CheckedStart, std::string> check_connect(const Connect& request, const std::string& program,
                                                      ConnectFiles& files, Client& client,
                                                      const std::atomic<bool>& abandoned);

}  // namespace qvh
