#include "engine/profile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "engine/file_job.hpp"
#include "engine/profile_check.hpp"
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

// A new file inside dirfd, created 0600 without following links under a
// temporary name and fully written before it gets its final name, so that no
// one sees it half written or readable by others, and a failure leaves nothing.
// With `lock` it is locked (shared) before anything is written, so that the
// start-up sweep of another instance leaves it alone.
Result<std::pair<std::string, UniqueFd>> write_temp_file(int dirfd, std::string_view final_name,
                                                        std::string_view bytes, bool lock) {
  std::string tmp = temp_name_for(final_name);
  int fd = ::openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(errno_text(errno));
  UniqueFd f(fd);
  if (lock && ::flock(f.get(), LOCK_SH) != 0) {
    int err = errno;
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return Err(errno_text(err));
  }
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
  return std::pair{std::move(tmp), std::move(f)};
}

// Writes a private file inside dirfd, replacing an earlier one of that name.
Status write_private_file(int dirfd, const std::string& name, std::string_view bytes) {
  auto made = write_temp_file(dirfd, name, bytes, false);
  if (!made) return Err(made.error());
  auto& [tmp, f] = made.value();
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

// Gives the written temporary file the name `name` only if no file has it.
int link_no_replace(int dirfd, const std::string& tmp, const std::string& name) {
  if (::renameat2(dirfd, tmp.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link fails the same way on an existing name.
  if (::linkat(dirfd, tmp.c_str(), dirfd, name.c_str(), 0) != 0) return errno;
  ::unlinkat(dirfd, tmp.c_str(), 0);
  return 0;
}

// Writes a session file "<prefix><number><suffix>" that never replaces an
// existing one: another instance of the program, or a profile kept from an
// earlier run, may own that name, so the next free number is taken instead.
// The file is locked (shared) from its creation under the temporary name and
// stays locked as long as the returned descriptor lives, so that a start-up sweep of another
// instance can tell it is in use.
Result<SessionFile> write_session_file(int dirfd, std::string_view prefix, std::uint64_t number,
                                       std::string_view suffix, std::string_view bytes) {
  auto name_for = [&](std::uint64_t n) {
    return std::string(prefix) + std::to_string(n) + std::string(suffix);
  };
  auto made = write_temp_file(dirfd, name_for(number), bytes, true);
  if (!made) return Err(made.error());
  auto& [tmp, f] = made.value();
  constexpr int kNamesTried = 1000;
  int err = EEXIST;
  for (int i = 0; i < kNamesTried && err == EEXIST; ++i) {
    std::string name = name_for(number + static_cast<std::uint64_t>(i));
    err = link_no_replace(dirfd, tmp, name);
    if (err == 0) return SessionFile{(private_dir_path() / name).string(), std::move(f)};
  }
  ::unlinkat(dirfd, tmp.c_str(), 0);
  return Err(errno_text(err));
}

// The temporary name (temp_name_for) of a file "<prefix><digits><suffix>".
bool temp_name_matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  constexpr std::string_view kTmp = ".tmp-";
  constexpr std::size_t kTag = 12;
  if (name.size() < 1 + kTmp.size() + kTag || name[0] != '.') return false;
  std::string_view tag = name.substr(name.size() - kTag);
  if (tag.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  std::string_view rest = name.substr(1, name.size() - 1 - kTag);
  if (rest.size() < kTmp.size() || rest.substr(rest.size() - kTmp.size()) != kTmp) return false;
  return session_file_name_matches(rest.substr(0, rest.size() - kTmp.size()), prefix, suffix);
}

}  // namespace

bool session_file_name_matches(std::string_view name, std::string_view prefix,
                               std::string_view suffix) {
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix) return false;
  if (name.substr(name.size() - suffix.size()) != suffix) return false;
  return all_digits(name.substr(prefix.size(), name.size() - prefix.size() - suffix.size()));
}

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

asio::awaitable<Result<std::string>> prepare_config(EnginePtr e, std::string source,
                                                    std::uint64_t sid) {
  if (!looks_like_url(source)) {
    if (!path_can_be_looked_up(source)) co_return Err("Config file not found: " + source);
    co_return source;
  }
  if (auto st = ensure_temp_dir(); !st) co_return Err(st.error());

  const auto& cfg = e->config();
  HttpOptions opts;
  opts.connect_timeout = cfg.http_connect_timeout;
  opts.total_timeout = cfg.http_total_timeout;
  opts.extra_ca_pem = cfg.extra_ca_pem;
  opts.max_body_bytes = kLargestProfile;
  HttpClient client(e->runtime(), opts);
  auto got = co_await client.get(source);
  if (auto* err = std::get_if<HttpError>(&got)) {
    switch (err->kind) {
      case HttpErrorKind::Build: co_return Err("Failed to build HTTP client: " + err->message);
      case HttpErrorKind::Body: co_return Err("Failed reading config bytes: " + err->message);
      case HttpErrorKind::TooLarge: co_return Err(std::string(kProfileTooLarge));
      case HttpErrorKind::Transport: co_return Err("Failed to download config: " + err->message);
    }
  }
  auto& resp = std::get<HttpResponse>(got);
  if (resp.status < 200 || resp.status > 299)
    co_return Err("Failed to download config: HTTP " + http_status_line(resp.status));

  // Downloaded profiles come from the network: refuse the ones that would make
  // OpenVPN run programs or load code before anything is cached.
  if (auto refused = profile_refusal(resp.body)) co_return Err(std::move(*refused));

  std::string body = std::move(resp.body);
  auto write = [sid, body = std::move(body)]() -> Result<std::string> {
    auto d = open_private_dir();
    if (!d) return Err(d.error());
    auto file = write_session_file(d->get(), "config-", sid, ".ovpn", body);
    if (!file) return Err(file.error());
    // Nothing sweeps profiles: the lock is not needed past the naming.
    return std::move(file.value().path);
  };
  auto written = co_await run_file_job(e->runtime(), std::move(write));
  if (!written) co_return Err("Failed writing config file: " + written.error());
  co_return std::move(written).value();
}

asio::awaitable<Result<std::string>> prepare_and_cache_config(EnginePtr e, std::string source) {
  auto sid = e->state().with([](VpnInner& v) { return v.take_sid(); });
  auto path = co_await prepare_config(e, source, sid);
  if (!path) co_return Err(path.error());
  std::string text = to_valid_utf8(path.value());
  e->state().with([&](VpnInner& v) { v.remember_prepared(text, source); });
  co_return text;
}

Result<SessionFile> write_auth_file(const std::string& username, const std::string& password,
                                    std::uint64_t sid) {
  auto d = open_private_dir();
  if (!d) return Err(d.error());
  std::string content;
  content.reserve(username.size() + password.size() + 2);
  content.append(username).append("\n").append(password).append("\n");
  auto file = write_session_file(d->get(), "auth-", sid, ".txt", content);
  // The buffer held the password: do not leave it in freed memory.
  ::explicit_bzero(content.data(), content.size());
  if (!file) return Err("Failed to write auth file: " + file.error());
  return file;
}

std::string resolve_openvpn_binary(const Engine& e) {
  const auto& cfg = e.config();
  if (path_can_be_looked_up(cfg.openvpn_system_path)) return cfg.openvpn_system_path;
  if (cfg.resource_dir) {
    auto p = (fs::path(*cfg.resource_dir) / cfg.openvpn_resource).string();
    if (path_can_be_looked_up(p)) return p;
  }
  if (cfg.dev_resource_dir) {
    auto p = (fs::path(*cfg.dev_resource_dir) / cfg.openvpn_resource).string();
    if (path_can_be_looked_up(p)) return p;
  }
  return cfg.openvpn_fallback;
}

bool is_owned_session_file(const fs::path& p, std::string_view prefix, std::string_view suffix) {
  std::error_code ec;
  fs::path dir = fs::canonical(private_dir_path(), ec);
  if (ec) return false;
  if (!session_file_name_matches(p.filename().string(), prefix, suffix)) return false;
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
    // A crash between writing and naming a credentials file leaves it under
    // its temporary name, with the password in it.
    if (!session_file_name_matches(name, "auth-", ".txt") && !temp_name_matches(name, "auth-", ".txt")) continue;
    int f = ::openat(d->get(), ent->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (f < 0) continue;
    UniqueFd file(f);
    struct stat held {};
    if (::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode)) continue;
    // A running instance holds a lock on each of its credentials files.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Only the file that was found free goes, not one created under its name since.
    struct stat now {};
    if (::fstatat(d->get(), ent->d_name, &now, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (now.st_dev == held.st_dev && now.st_ino == held.st_ino) ::unlinkat(d->get(), ent->d_name, 0);
  }
  ::closedir(dir);
}

}  // namespace qvpn::engine
