/*
 * Manages a start-at-login desktop entry. It builds the entry's text from an AutostartEntry,
 * writes it whole into the XDG autostart folder, reads it back to decide whether it still starts
 * this program, and deletes it. AutostartAddon maps the is_enabled, enable and disable ops onto
 * these functions, runs them on the runtime's blocking pool and answers through the call's
 * responder.
 */
#include "desktop/addons/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "blocks/appimage.hpp"
#include "blocks/fs_util.hpp"
#include "platform/runtime.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn::desktop {

namespace fs = std::filesystem;

Result<fs::path> autostart_dir() {
  // Only absolute values count. An empty or relative XDG_CONFIG_HOME falls back to HOME, and a
  // missing or relative HOME fails.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return Err("HOME is not set");
  return fs::path(home) / ".config" / "autostart";
}

fs::path autostart_file(const fs::path& dir, const AutostartEntry& e) {
  return dir / (e.file_stem + ".desktop");
}

namespace {

Result<std::string> exec_value(const AutostartEntry& e) {
  // The executable comes first and the arguments follow; this argv is what the entry's Exec= must
  // reproduce. Quoting, and refusing characters that cannot be written, are left to
  // desktop_exec_value.
  std::vector<std::string> argv{e.executable};
  argv.insert(argv.end(), e.arguments.begin(), e.arguments.end());
  return addons::desktop_exec_value(argv);
}

}  // namespace

// Reads line by line and tolerates CRLF. A header line switches the current group, and only the
// first Exec= inside [Desktop Entry] counts. Example: "[Desktop Action x]\nExec=a\n[Desktop
// Entry]\nExec=b" yields "b".
std::optional<std::string> desktop_entry_exec(std::string_view text) {
  bool in_main_group = false;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (in_main_group && line.substr(0, 5) == "Exec=") return std::string(line.substr(5));
  }
  return std::nullopt;
}

Result<std::string> desktop_entry_text(const AutostartEntry& e) {
  auto exec = exec_value(e);
  if (!exec) return Err(exec.error());
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + e.app_name + "\n"
         "Comment=" + e.app_name + " start-up\n"
         "Exec=" + *exec + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

Result<bool> autostart_is_enabled(const AutostartEntry& e) {
  auto dir = autostart_dir();
  if (!dir) return Err(dir.error());
  const fs::path file = autostart_file(dir.value(), e);
  // O_NOFOLLOW refuses a link at the entry's name, and O_NONBLOCK keeps a FIFO there from stalling
  // the open.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    // A missing file, or a non-directory on the way to it, means disabled rather than an error.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return Err(file.string() + ": " + addons::os_error_text(errno));
  }
  // An entry is a few hundred bytes; one far larger is not ours.
  constexpr std::size_t kMaxEntry = 64 * 1024;
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while (text.size() <= kMaxEntry && (n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  const int read_errno = errno;
  if (n < 0) return Err(file.string() + ": " + addons::os_error_text(read_errno));
  // An entry that starts another program, or this one from where it no
  // longer lies (an AppImage that moved), does not start this program: it
  // reads as off, so that the page's enable at start writes it anew.
  auto want = exec_value(e);
  // If this program's own Exec value cannot be built, no entry can match it, and the entry reads
  // as off instead of failing.
  if (!want) return false;
  auto got = desktop_entry_exec(text);
  return got && *got == *want;
}

Status autostart_enable(const AutostartEntry& e) {
  auto dir = autostart_dir();
  if (!dir) return Err(dir.error());
  std::error_code ec;
  // create_directories succeeds when the folder already exists; only a real failure sets ec.
  fs::create_directories(dir.value(), ec);
  if (ec) return Err(ec.message());
  auto text = desktop_entry_text(e);
  if (!text) return Err(text.error());
  const fs::path target = autostart_file(dir.value(), e);
  auto dirfd = addons::open_dir(dir.value().string());
  if (!dirfd) return Err(dirfd.error());
  // A temporary name of its own (two instances may enable at once), replaced
  // whole, so a session manager never reads half an entry.
  auto tmp = addons::TempFile::create(dirfd->get(), target.filename().string(), 0644);
  if (!tmp) return Err(tmp.error());
  if (auto st = addons::write_all(tmp->fd(), *text); !st) return Err(st.error());
  if (auto st = tmp->commit(target.filename().string()); !st) return Err(st.error());
  return ok_status();
}

Status autostart_disable(const AutostartEntry& e) {
  auto dir = autostart_dir();
  if (!dir) return Err(dir.error());
  // A missing entry already counts as disabled, so ENOENT is treated as success and disable can be
  // repeated.
  if (::unlink(autostart_file(dir.value(), e).c_str()) != 0 && errno != ENOENT) {
    return Err(std::strerror(errno));
  }
  return ok_status();
}

// An unknown op returns false without touching the call, leaving it to other handlers. A known op
// is accepted at once and answered later from the pool.
bool AutostartAddon::handle(std::string_view op, CommandCall& call) {
  enum class Op { IsEnabled, Enable, Disable } which;
  if (op == "is_enabled") {
    which = Op::IsEnabled;
  } else if (op == "enable") {
    which = Op::Enable;
  } else if (op == "disable") {
    which = Op::Disable;
  } else {
    return false;
  }
  // The entry is copied into the task and the responder is moved into a shared_ptr, so the queued
  // work holds its own copies of both.
  asio::post(runtime_->blocking_pool(), [entry = entry_, which,
                                         r = std::make_shared<Responder>(
                                             std::move(call.responder))]() {
    if (which == Op::IsEnabled) {
      auto res = autostart_is_enabled(entry);
      if (res) r->resolve(res.value()); else r->reject(res.error());
      return;
    }
    Status st = which == Op::Enable ? autostart_enable(entry) : autostart_disable(entry);
    // enable and disable resolve with null; is_enabled resolves with the boolean.
    if (st) r->resolve(nullptr); else r->reject(st.error());
  });
  return true;
}

}  // namespace qvpn::desktop
