/*
 * Checks a connect request and turns it into an OpenVPN start that is ready to run.
 * connect_refusal first judges the request by its text alone: NUL bytes, the program against the
 * configured one, and each path's form through ConnectFiles. check_connect then reads the profile
 * and credentials with the client's rights, opens the log, and writes the service's own copies. It
 * builds arguments that point OpenVPN at those copies only. Each step returns a refusal text at
 * its first failure, so later steps never run, and the abandoned flag is tested before each step
 * that leaves a lasting effect.
 */
#include "openvpn_start.hpp"

#include "profile_check.hpp"

namespace qvh {

namespace {

// Only ASCII letters are folded; every other byte must match exactly.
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

// What a connect answered without its files comes to; nobody reads it.
constexpr const char* kAbandoned = "given up at the connection's deadline";

// A std::string can hold a NUL byte, which anything reading it as a C string would take for its
// end.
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

// For example, Profile, "a.ovpn" and "a link" give "profile not allowed: a.ovpn (a link)".
std::string not_allowed(FileUse use, const std::string& path, const std::string& why) {
  return std::string(noun(use)) + " not allowed: " + path + " (" + why + ")";
}

std::optional<std::string> file_refusal(FileUse use, const std::string& path, ConnectFiles& files) {
  if (path.empty()) return std::string(noun(use)) + " path is empty";
  std::optional<std::string> why;
  // A log must end in ".log", case ignored ("x.LOG" passes, "log" is too short). The platform's
  // form check is asked only about logs that pass this test.
  if (use == FileUse::Log && (path.size() < 4 || !equals_ignoring_ascii_case(path.substr(path.size() - 4), ".log"))) {
    why = "its name does not end in .log";
  } else {
    why = files.refusal(use, path);
  }
  if (!why) return std::nullopt;
  return not_allowed(use, path, *why);
}

// The parts of a path, "." parts and empty ones dropped, ASCII case folded.
std::vector<std::string> path_parts(std::string_view path) {
  std::vector<std::string> parts;
  std::string part;
  // Empty and "." parts are dropped, while ".." is kept as a part, so "C:\\a\\\\.\\b" gives ["c:",
  // "a", "b"].
  auto flush = [&] {
    if (!part.empty() && part != ".") parts.push_back(part);
    part.clear();
  };
  for (char c : path) {
    if (c == '/' || c == '\\') {
      flush();
    } else {
      part.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
  }
  flush();
  return parts;
}

// What the client's handle gave, as the reply's text, or nothing.
std::optional<std::string> read_refusal(FileUse use, const std::string& path, const FileRead& read) {
  // A refusal takes precedence over a read error when both are set.
  if (!read.refusal.empty()) return not_allowed(use, path, read.refusal);
  if (!read.error.empty()) return std::string("cannot read ") + noun(use) + ": " + read.error;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> openvpn_arguments(const std::string& config, const std::string& auth) {
  // The four pull filters make OpenVPN ignore pushed options that begin with those texts. The
  // config and credentials arguments are the paths given, and main traffic is routed through the
  // tunnel with def1.
  return {"--pull-filter", "ignore", "dhcp-option DOMAIN",
          "--pull-filter", "ignore", "dhcp-option DOMAIN-SEARCH",
          "--pull-filter", "ignore", "dhcp-option ADAPTER_DOMAIN_SUFFIX",
          "--pull-filter", "ignore", "dns search-domains",
          "--config", config, "--auth-user-pass", auth, "--auth-nocache", "--redirect-gateway", "def1", "--verb", "3"};
}

bool is_bare_openvpn_name(std::string_view value) {
  return equals_ignoring_ascii_case(value, "openvpn") || equals_ignoring_ascii_case(value, "openvpn.exe");
}

// A bare "openvpn" or "openvpn.exe", in any case, always passes. Otherwise the value must be
// rooted and equal the configured path part by part, case folded. For example, "C:/x/openvpn.exe"
// matches "c:\\x\\OpenVPN.exe", but a relative path never matches.
bool names_configured_program(std::string_view value, std::string_view configured) {
  if (is_bare_openvpn_name(value)) return true;
  // A value that ends in a separator names a folder, whatever its parts.
  if (value.empty() || value.back() == '/' || value.back() == '\\') return false;
  // Rooted means a leading slash or backslash, or a drive colon in second place; ".." is not
  // resolved, so it must match literally.
  const bool value_rooted = value.front() == '/' || value.front() == '\\' || (value.size() > 1 && value[1] == ':');
  return value_rooted && path_parts(value) == path_parts(configured);
}

std::optional<std::string> connect_refusal(const Connect& request, const std::optional<std::string>& configured_program,
                                           ConnectFiles& files) {
  // The order is fixed: NULs, then the configured program, then profile, credentials and log form,
  // each returning its first refusal.
  if (has_nul(request.openvpn)) return std::string("program path contains a NUL character");
  if (has_nul(request.config) || has_nul(request.auth) || has_nul(request.log)) {
    return std::string("argument contains a NUL character");
  }
  // With nothing configured every request is refused, even one naming the bare program.
  if (!configured_program) return std::string("no OpenVPN program is configured");
  if (!names_configured_program(request.openvpn, *configured_program)) return "program not allowed: " + request.openvpn;
  for (const auto& [use, path] : {std::pair<FileUse, const std::string&>{FileUse::Profile, request.config},
                                  {FileUse::Credentials, request.auth},
                                  {FileUse::Log, request.log}}) {
    if (auto refusal = file_refusal(use, path, files)) return *refusal;
  }
  return std::nullopt;
}

std::variant<CheckedStart, std::string> check_connect(const Connect& request, const std::string& program,
                                                      ConnectFiles& files, Client& client,
                                                      const std::atomic<bool>& abandoned) {
  FileRead profile = client.read(request.config, kMaxProfileBytes);
  if (auto refusal = read_refusal(FileUse::Profile, request.config, profile)) return *refusal;
  if (profile.too_large) return "profile too large: more than " + std::to_string(kMaxProfileBytes) + " bytes";
  // The content is judged only after the size, because a too-large read holds incomplete bytes.
  if (auto refusal = profile_refusal(profile.bytes)) return *refusal;
  const FileRead credentials = client.read(request.auth, kMaxCredentialsBytes);
  if (auto refusal = read_refusal(FileUse::Credentials, request.auth, credentials)) return *refusal;
  if (credentials.too_large) {
    return not_allowed(FileUse::Credentials, request.auth,
                       "larger than " + std::to_string(kMaxCredentialsBytes) + " bytes");
  }
  // Opened last: a log is emptied only for a request that passed every other check.
  if (abandoned) return std::string(kAbandoned);
  // If this or a later step fails, the log is closed on return, but it has already been emptied.
  OutputOpen log = client.open_output(request.log);
  if (!log.refusal.empty()) return not_allowed(FileUse::Log, request.log, log.refusal);
  if (!log.file) return "cannot open log file: " + log.error;
  if (abandoned) return std::string(kAbandoned);
  // Each copy deletes its file when destroyed, so a return after this line removes the profile
  // copy again.
  CopyResult profile_copy = files.write_copy(FileUse::Profile, profile.bytes);
  if (!profile_copy.copy) return "cannot write the checked profile copy: " + profile_copy.error;
  if (abandoned) return std::string(kAbandoned);
  CopyResult credentials_copy = files.write_copy(FileUse::Credentials, credentials.bytes);
  if (!credentials_copy.copy) return "cannot write the credentials copy: " + credentials_copy.error;
  CheckedStart start;
  start.program = program;
  // OpenVPN is given the service's copies, never the client's paths, so it reads only the bytes
  // that were checked.
  start.arguments = openvpn_arguments(profile_copy.copy->path(), credentials_copy.copy->path());
  start.profile_copy = std::move(profile_copy.copy);
  start.credentials_copy = std::move(credentials_copy.copy);
  // CheckedStart now owns both copies and the log, and they last as long as it does.
  start.log = std::move(log.file);
  return start;
}

}  // namespace qvh
