#include "engine/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace qvpn::engine {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Creates every missing parent of the private directory as any directory would
// be (0777 before the umask), and the directory itself as 0700 from the start.
Result<UniqueFd> open_private_dir() {
  fs::path dir = private_dir_path();
  std::error_code ec;
  fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return Err("Failed to create temp dir: " + errno_text(errno));

  // A symbolic link planted in the shared temporary directory is refused; the
  // lstat names it, O_NOFOLLOW closes the race.
  struct stat lst {};
  if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode))
    return Err("Failed to create temp dir: " + dir.string() + " is a symbolic link");
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Err("Failed to create temp dir: " + dir.string() + " is a symbolic link");
    if (err == ENOTDIR) return Err("Failed to create temp dir: " + dir.string() + " is not a directory");
    return Err("Failed to create temp dir: " + errno_text(err));
  }
  UniqueFd dfd(fd);
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0) return Err("Failed to create temp dir: " + errno_text(errno));
  if (!S_ISDIR(st.st_mode))
    return Err("Failed to create temp dir: " + dir.string() + " is not a directory");
  if (st.st_uid != ::geteuid())
    return Err("Failed to create temp dir: " + dir.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700) (void)::fchmod(dfd.get(), 0700);
  return dfd;
}

std::string temp_name_for(std::string_view final_name) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag;
  auto v = rng();
  for (int i = 0; i < 12; ++i) tag += hex[(v >> (i * 4)) & 15];
  return "." + std::string(final_name) + ".tmp-" + tag;
}

// Writes a private file inside dirfd: created 0600 without following links,
// fully written, then renamed into place, so a failure leaves no partial file.
Status write_private_file(int dirfd, const std::string& name, std::string_view bytes) {
  std::string tmp = temp_name_for(name);
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_text(errno));
  UniqueFd f(fd);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(f.get(), bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::unlinkat(dirfd, tmp.c_str(), 0);
      return Err(errno_text(err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(f.release()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Err(errno_text(err));
  }
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Err(errno_text(err));
  }
  return {};
}

bool exists_no_follow_error(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool name_matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  return all_digits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

}  // namespace

bool looks_like_url(std::string_view s) {
  return (s.size() >= 7 && s.substr(0, 7) == "http://") ||
         (s.size() >= 8 && s.substr(0, 8) == "https://");
}

fs::path private_dir_path() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = (tmp && *tmp) ? fs::path(tmp) : fs::path("/tmp");
  return base / std::string(kPrivateDirName);
}

Status ensure_temp_dir() {
  auto d = open_private_dir();
  if (!d) return Err(d.error());
  return {};
}

static Result<UniqueFd> open_private_subdir(std::string_view subdir) {
  auto d = open_private_dir();
  if (!d) return Err(d.error());
  const std::string name(subdir);
  const std::string shown = (private_dir_path() / name).string();
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Err("Failed to create directory: invalid name " + name);
  if (::mkdirat(d->get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return Err("Failed to create directory " + shown + ": " + errno_text(errno));
  int fd = ::openat(d->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    struct stat lst {};
    // With O_DIRECTORY a link may be reported as "not a directory": look at it.
    if (err == ELOOP || (err == ENOTDIR && ::fstatat(d->get(), name.c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 &&
                         S_ISLNK(lst.st_mode)))
      return Err("Failed to create directory: " + shown + " is a symbolic link");
    if (err == ENOTDIR) return Err("Failed to create directory: " + shown + " is not a directory");
    return Err("Failed to create directory " + shown + ": " + errno_text(err));
  }
  UniqueFd dfd(fd);
  struct stat st {};
  if (::fstat(dfd.get(), &st) != 0)
    return Err("Failed to create directory " + shown + ": " + errno_text(errno));
  if (!S_ISDIR(st.st_mode)) return Err("Failed to create directory: " + shown + " is not a directory");
  if (st.st_uid != ::geteuid())
    return Err("Failed to create directory: " + shown + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(dfd.get(), 0700) != 0)
    return Err("Failed to create directory " + shown + ": " + errno_text(errno));
  return dfd;
}

Status ensure_private_subdir(std::string_view subdir) {
  auto d = open_private_subdir(subdir);
  if (!d) return Err(d.error());
  return {};
}

Status write_private_subdir_file(std::string_view subdir, std::string_view file,
                                 std::string_view bytes) {
  auto d = open_private_subdir(subdir);
  if (!d) return Err(d.error());
  const std::string name(file);
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
    return Err("Failed to write file: invalid name " + name);
  return write_private_file(d->get(), name, bytes);
}

fs::path profile_path_for(std::uint64_t sid) {
  return private_dir_path() / ("config-" + std::to_string(sid) + ".ovpn");
}

fs::path auth_path_for(std::uint64_t sid) {
  return private_dir_path() / ("auth-" + std::to_string(sid) + ".txt");
}

asio::awaitable<Result<std::string>> prepare_config(EnginePtr e, std::string source,
                                                    std::uint64_t sid) {
  if (!looks_like_url(source)) {
    if (!exists_no_follow_error(source)) co_return Err("Config file not found: " + source);
    co_return source;
  }
  if (auto st = ensure_temp_dir(); !st) co_return Err(st.error());

  const auto& cfg = e->config();
  HttpOptions opts;
  opts.connect_timeout = cfg.http_connect_timeout;
  opts.total_timeout = cfg.http_total_timeout;
  opts.extra_ca_pem = cfg.extra_ca_pem;
  HttpClient client(e->runtime(), opts);
  auto got = co_await client.get(source);
  if (auto* err = std::get_if<HttpError>(&got)) {
    switch (err->kind) {
      case HttpErrorKind::Build: co_return Err("Failed to build HTTP client: " + err->message);
      case HttpErrorKind::Body: co_return Err("Failed reading config bytes: " + err->message);
      case HttpErrorKind::Transport: co_return Err("Failed to download config: " + err->message);
    }
  }
  auto& resp = std::get<HttpResponse>(got);
  if (resp.status < 200 || resp.status > 299)
    co_return Err("Failed to download config: HTTP " + http_status_line(resp.status));

  // Downloaded profiles come from the network: refuse the ones that would make
  // OpenVPN run programs or load code before anything is cached.
  if (auto bad = find_forbidden_directive(resp.body); !bad.empty())
    co_return Err("Refusing OpenVPN profile: the directive \"" + bad +
                  "\" would run a program or load code.");

  std::string name = profile_path_for(sid).filename().string();
  std::string body = std::move(resp.body);
  auto write = [name, body = std::move(body)]() -> Status {
    auto d = open_private_dir();
    if (!d) return Err(d.error());
    return write_private_file(d->get(), name, body);
  };
  Status written = co_await e->runtime().run_blocking(std::move(write));
  if (!written) co_return Err("Failed writing config file: " + written.error());
  co_return (private_dir_path() / name).string();
}

Result<std::string> write_auth_file(const std::string& username, const std::string& password,
                                    std::uint64_t sid) {
  auto d = open_private_dir();
  if (!d) return Err(d.error());
  std::string name = auth_path_for(sid).filename().string();
  std::string content;
  content.reserve(username.size() + password.size() + 2);
  content.append(username).append("\n").append(password).append("\n");
  Status st = write_private_file(d->get(), name, content);
  // The buffer held the password: do not leave it in freed memory.
  ::explicit_bzero(content.data(), content.size());
  if (!st) return Err("Failed to write auth file: " + st.error());
  return (private_dir_path() / name).string();
}

std::string resolve_openvpn_binary(const Engine& e) {
  const auto& cfg = e.config();
  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  if (exists(cfg.openvpn_system_path)) return cfg.openvpn_system_path;
  if (cfg.resource_dir) {
    auto p = (fs::path(*cfg.resource_dir) / cfg.openvpn_resource).string();
    if (exists(p)) return p;
  }
  if (cfg.dev_resource_dir) {
    auto p = (fs::path(*cfg.dev_resource_dir) / cfg.openvpn_resource).string();
    if (exists(p)) return p;
  }
  return cfg.openvpn_fallback;
}

bool is_owned_session_file(const fs::path& p, std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::canonical(private_dir_path(), ec);
  if (ec) return false;
  if (!name_matches(p.filename().string(), prefix, suffix)) return false;
  fs::path parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
  if (ec || parent != dir) return false;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

bool delete_owned_profile(const fs::path& p) {
  if (!is_owned_session_file(p, "config-", ".ovpn")) return false;
  return ::unlink(p.c_str()) == 0;
}

bool delete_owned_auth_file(const fs::path& p) {
  if (!is_owned_session_file(p, "auth-", ".txt")) return false;
  return ::unlink(p.c_str()) == 0;
}

namespace {

// The option name as OpenVPN reads it: an optional leading "--", and quotes
// around the name are taken off as OpenVPN's own tokenizer does.
std::string_view option_name(std::string_view line, std::string_view* rest) {
  if (line.rfind("--", 0) == 0) line.remove_prefix(2);
  if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
    char q = line[0];
    std::size_t close = line.find(q, 1);
    std::string_view name = line.substr(1, close == std::string_view::npos ? std::string_view::npos
                                                                           : close - 1);
    *rest = close == std::string_view::npos ? std::string_view{} : line.substr(close + 1);
    return name;
  }
  std::size_t e = line.find_first_of(" \t\r\f\v");
  *rest = e == std::string_view::npos ? std::string_view{} : line.substr(e);
  return line.substr(0, e);
}

}  // namespace

std::string find_forbidden_directive(std::string_view text) {
  // Options that run a program or load code: scripts, plugins, a replacement
  // for ip, crypto providers and engines, and nested configuration files
  // (which would escape this check).
  static constexpr std::array<std::string_view, 16> kRunsCode = {
      "up",          "down",           "route-up",          "route-pre-down",
      "ipchange",    "tls-verify",     "auth-user-pass-verify", "client-connect",
      "client-disconnect", "learn-address", "plugin",       "iproute",
      "config",      "providers",      "engine",            "pkcs11-providers"};
  // OpenVPN skips a UTF-8 byte-order mark at the start of a file.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.remove_prefix(3);
  // Inline blocks such as <ca> hold data, not options; <connection> holds options.
  std::string inline_block;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;

    std::size_t b = line.find_first_not_of(" \t\r\f\v");
    if (b == std::string_view::npos) continue;
    line = line.substr(b);
    if (!inline_block.empty()) {
      if (line.rfind("</" + inline_block + ">", 0) == 0) inline_block.clear();
      continue;
    }
    if (line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '<') {
      std::size_t close = line.find('>');
      std::string tag(line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      if (!tag.empty() && tag[0] != '/' && tag != "connection") inline_block = tag;
      continue;
    }
    std::string_view rest;
    std::string_view word = option_name(line, &rest);
    for (auto d : kRunsCode)
      if (word == d) return std::string(d);
    if (word == "script-security") {
      std::size_t vb = rest.find_first_not_of(" \t\r\f\v\"'");
      int level = 0;
      if (vb != std::string_view::npos) level = std::atoi(std::string(rest.substr(vb)).c_str());
      if (level > 1) return "script-security";
    }
  }
  return "";
}

void remove_stale_auth_files() {
  auto d = open_private_dir();
  if (!d) return;
  int fd = ::dup(d->get());
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  while (dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (!name_matches(name, "auth-", ".txt")) continue;
    struct stat st {};
    if (::fstatat(d->get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) ::unlinkat(d->get(), ent->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace qvpn::engine
