/*
 * Finds OpenVPN processes left by an earlier run by walking /proc, sends them SIGTERM, and waits
 * for them to end. leftover_rule_for builds the rule once for this run. signal_leftover_openvpns
 * reads each process's exe link, status and cmdline into ProcessFacts, tests them with
 * engine_openvpn_auth_file and the credentials file's lock, and signals through a pidfd.
 * wait_for_leftover_openvpns then takes those pidfds and escalates to SIGKILL where needed, so
 * every signal reaches the process that was examined even if its pid is reused.
 */
#include "engine/leftover_openvpn.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/file.h>
#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <sstream>

#include "engine/engine.hpp"
#include "engine/engine_config.hpp"
#include "engine/profile.hpp"
#include "platform/process.hpp"

namespace qvpn::engine {

namespace fs = std::filesystem;

namespace {

// A path counts only when it is absolute and its lexically normalised parent equals one of the
// rule's directories exactly, so a file in a subdirectory fails; for example "/x/../d/auth-3.txt"
// has the parent "/d".
bool in_private_dir(const std::string& path, const LeftoverRule& rule) {
  fs::path p(path);
  if (!p.is_absolute()) return false;
  const std::string dir = p.lexically_normal().parent_path().string();
  return std::find(rule.private_dirs.begin(), rule.private_dirs.end(), dir) !=
         rule.private_dirs.end();
}

// Reads a whole small file of /proc/PID; nullopt when it cannot be read.
std::optional<std::string> read_proc_file(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  UniqueFd f(fd);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<ProcessFacts> read_facts(int dirfd) {
  ProcessFacts facts;
  // The link first: it cannot be read for other users' processes or kernel
  // threads, which are most of what the walk meets.
  char target[4096];
  ssize_t n = ::readlinkat(dirfd, "exe", target, sizeof target);
  // A result equal to the buffer size may be a truncated target, so it is refused like an
  // unreadable link.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  facts.exe.assign(target, static_cast<std::size_t>(n));
  auto status = read_proc_file(dirfd, "status");
  auto cmdline = read_proc_file(dirfd, "cmdline");
  if (!status || !cmdline) return std::nullopt;
  // The line reads like "Uid:\t1000\t1000\t1000\t1000" (real, effective, saved and file-system
  // ids); skipping 5 characters drops "\nUid:", and only the first two numbers are parsed.
  auto uid_at = status->find("\nUid:");
  if (uid_at == std::string::npos) return std::nullopt;
  std::istringstream uids(status->substr(uid_at + 5, status->find('\n', uid_at + 1) - uid_at - 5));
  if (!(uids >> facts.real_uid >> facts.effective_uid)) return std::nullopt;
  std::size_t start = 0;
  // Arguments are NUL-terminated, so the final NUL ends the loop without an empty last element:
  // "openvpn\0--config\0x\0" gives three arguments. An empty cmdline leaves argv empty, which the
  // argument check rejects.
  while (start < cmdline->size()) {
    std::size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    facts.argv.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return facts;
}

// Whether a running instance holds the credentials file (each holds a lock
// on its own for as long as its OpenVPN runs). A file that is gone is no
// one's; one that cannot be opened is taken as held.
bool held_by_a_running_instance(const std::string& auth_path) {
  // A running instance keeps a shared lock on the file, so this non-blocking exclusive attempt
  // fails exactly while one is held; a lock obtained here is released when f closes on return.
  int fd = ::open(auth_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT;
  UniqueFd f(fd);
  return ::flock(f.get(), LOCK_EX | LOCK_NB) != 0;
}

asio::awaitable<bool> ended_within(const asio::any_io_executor& ex, int pidfd,
                                   std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // The stream_descriptor closes what it is given when destroyed, so it gets a duplicate and the
  // caller's pidfd stays open for a later SIGKILL.
  int dup = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3);
  if (dup < 0) co_return true;  // nothing more can be done about it
  asio::posix::stream_descriptor sd(ex, dup);
  asio::steady_timer timer(ex, limit);
  asio::error_code ec;
  // A pidfd turns readable when its process ends; whichever wait finishes first cancels the other.
  // A failed wait lands in ec and still counts as the first branch, so it reads as ended.
  auto first = co_await (sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::redirect_error(asio::use_awaitable, ec)) ||
                         timer.async_wait(asio::use_awaitable));
  co_return first.index() == 0;
}

}  // namespace

std::optional<std::string> engine_openvpn_auth_file(const ProcessFacts& facts,
                                                    const LeftoverRule& rule) {
  if (facts.real_uid != rule.uid || facts.effective_uid != rule.uid) return std::nullopt;
  if (std::find(rule.openvpn_binaries.begin(), rule.openvpn_binaries.end(), facts.exe) ==
      rule.openvpn_binaries.end())
    return std::nullopt;
  const auto& a = facts.argv;
  // argv[0] is not checked; the engine's layout is "<binary> --config <profile> --auth-user-pass
  // <credentials>" in exactly these positions, with any further arguments allowed.
  if (a.size() < 5 || a[1] != "--config" || a[3] != "--auth-user-pass") return std::nullopt;
  if (!in_private_dir(a[2], rule) || !in_private_dir(a[4], rule)) return std::nullopt;
  if (!session_file_name_matches(fs::path(a[4]).filename().string(), "auth-", ".txt"))
    return std::nullopt;
  return a[4];
}

LeftoverRule leftover_rule_for(const EngineConfig& cfg, const std::string& openvpn_program) {
  LeftoverRule rule;
  rule.uid = ::getuid();
  // Each candidate is resolved through find_in_path and canonicalised, so it compares with the
  // real path that /proc's exe link shows. Names that cannot be resolved are skipped, and
  // duplicates are kept once.
  std::vector<std::string> candidates = {openvpn_program, cfg.openvpn_system_path};
  if (cfg.resource_dir) candidates.push_back((fs::path(*cfg.resource_dir) / cfg.openvpn_resource).string());
  if (cfg.dev_resource_dir)
    candidates.push_back((fs::path(*cfg.dev_resource_dir) / cfg.openvpn_resource).string());
  candidates.push_back(cfg.openvpn_fallback);
  for (const auto& c : candidates) {
    auto found = find_in_path(c);
    if (!found) continue;
    std::error_code ec;
    auto real = fs::canonical(*found, ec);
    if (ec) continue;
    if (std::find(rule.openvpn_binaries.begin(), rule.openvpn_binaries.end(), real.string()) ==
        rule.openvpn_binaries.end())
      rule.openvpn_binaries.push_back(real.string());
  }
  // The normalised form and, when different, the canonical form are both kept, so a command line
  // naming the directory either way matches.
  const fs::path dir = private_dir_path();
  rule.private_dirs.push_back(dir.lexically_normal().string());
  std::error_code ec;
  auto real = fs::canonical(dir, ec);
  if (!ec && real.string() != rule.private_dirs.front()) rule.private_dirs.push_back(real.string());
  return rule;
}

std::vector<LeftoverOpenvpn> signal_leftover_openvpns(const LeftoverRule& rule) {
  std::vector<LeftoverOpenvpn> found;
  // With no known binary nothing could match, so /proc is not read at all.
  if (rule.openvpn_binaries.empty()) return found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (dirent* ent = ::readdir(proc)) {
    std::string_view name = ent->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(std::string(name)));
    if (pid == self) continue;
    // The pidfd first: the facts read after it are this process's own as long
    // as it still lives once they are read.
    int pfd = ::pidfd_open(pid, 0);
    if (pfd < 0) continue;
    UniqueFd pidfd(pfd);
    int dfd = ::openat(::dirfd(proc), ent->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) continue;
    UniqueFd dir(dfd);
    auto facts = read_facts(dir.get());
    if (!facts) continue;
    auto auth = engine_openvpn_auth_file(*facts, rule);
    if (!auth || held_by_a_running_instance(*auth)) continue;
    // Signal 0 checks that the pidfd's process is still alive after its facts were read; if it has
    // ended, those facts may describe a process that is gone, and it is skipped.
    if (::pidfd_send_signal(pidfd.get(), 0, nullptr, 0) != 0) continue;
    if (::pidfd_send_signal(pidfd.get(), SIGTERM, nullptr, 0) != 0) continue;
    found.push_back(LeftoverOpenvpn{pid, std::move(pidfd)});
  }
  ::closedir(proc);
  return found;
}

asio::awaitable<void> wait_for_leftover_openvpns(Engine& e, std::vector<LeftoverOpenvpn> left,
                                                 std::chrono::milliseconds grace) {
  auto ex = co_await asio::this_coro::executor;
  // Leftovers are waited on one after another, each with its own grace, so two leftovers can take
  // up to twice the grace plus two seconds.
  for (auto& p : left) {
    const std::string who = "OpenVPN pid=" + std::to_string(p.pid) + " left by an earlier run";
    if (!co_await ended_within(ex, p.pidfd.get(), grace)) {
      emit_log(e, "[ui] " + who + " did not exit after SIGTERM, sending SIGKILL");
      (void)::pidfd_send_signal(p.pidfd.get(), SIGKILL, nullptr, 0);
      if (!co_await ended_within(ex, p.pidfd.get(), std::chrono::seconds(1))) {
        emit_log(e, "[ui] " + who + " is still running after SIGKILL");
        // Nothing more is tried for it, and "has ended" is not logged.
        continue;
      }
    }
    emit_log(e, "[ui] " + who + " has ended");
  }
}

}  // namespace qvpn::engine
