#include "openvpn_start.hpp"

#include "profile_check.hpp"

namespace qvh {

namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

const char* noun(FileUse use) {
  switch (use) {
    case FileUse::Profile:
      return "profile";
    case FileUse::Credentials:
      return "credentials file";
    case FileUse::Log:
      return "log file";
  }
  return "file";
}

std::optional<std::string> file_refusal(FileUse use, const std::string& path, ConnectFiles& files) {
  if (path.empty()) return std::string(noun(use)) + " path is empty";
  std::optional<std::string> why;
  if (use == FileUse::Log && (path.size() < 4 || !equals_ignoring_ascii_case(path.substr(path.size() - 4), ".log"))) {
    why = "its name does not end in .log";
  } else {
    why = files.refusal(use, path);
  }
  if (!why) return std::nullopt;
  return std::string(noun(use)) + " not allowed: " + path + " (" + *why + ")";
}

}  // namespace

std::vector<std::string> openvpn_arguments(const std::string& config, const std::string& auth,
                                           const std::string& log) {
  return {"--config", config, "--auth-user-pass", auth, "--auth-nocache", "--redirect-gateway",
          "def1",     "--verb", "3",              "--log", log};
}

bool is_bare_openvpn_name(std::string_view value) {
  return equals_ignoring_ascii_case(value, "openvpn") || equals_ignoring_ascii_case(value, "openvpn.exe");
}

std::variant<CheckedStart, std::string> check_connect(const Connect& request,
                                                      const std::optional<std::string>& configured_program,
                                                      ConnectFiles& files) {
  if (has_nul(request.openvpn)) return std::string("program path contains a NUL character");
  if (has_nul(request.config) || has_nul(request.auth) || has_nul(request.log)) {
    return std::string("argument contains a NUL character");
  }
  if (!configured_program) return std::string("no OpenVPN program is configured");
  if (!is_bare_openvpn_name(request.openvpn)) {
    // Resolved on every request: OpenVPN may be installed or moved after the
    // service has started.
    const auto named = files.identity(request.openvpn);
    const auto configured = files.identity(*configured_program);
    if (!named || !configured || *named != *configured) return "program not allowed: " + request.openvpn;
  }
  for (const auto& [use, path] : {std::pair<FileUse, const std::string&>{FileUse::Profile, request.config},
                                  {FileUse::Credentials, request.auth},
                                  {FileUse::Log, request.log}}) {
    if (auto refusal = file_refusal(use, path, files)) return *refusal;
  }
  FileRead profile = files.read_profile(request.config, kMaxProfileBytes);
  if (!profile.error.empty()) return "cannot read profile: " + profile.error;
  if (profile.too_large) return "profile too large: more than " + std::to_string(kMaxProfileBytes) + " bytes";
  if (auto refusal = profile_refusal(profile.bytes)) return *refusal;
  CopyResult copy = files.write_profile_copy(profile.bytes);
  if (!copy.copy) return "cannot write the checked profile copy: " + copy.error;
  CheckedStart start;
  start.program = *configured_program;
  start.arguments = openvpn_arguments(copy.copy->path(), request.auth, request.log);
  start.profile_copy = std::move(copy.copy);
  return start;
}

}  // namespace qvh
