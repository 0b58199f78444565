/*
 * Keeps the program's start-at-login entry as a .desktop file in the user's autostart directory,
 * which comes from XDG_CONFIG_HOME or else HOME. Enabling builds the entry text, writes it to a
 * temporary file in that directory and commits it under the final name. Disabling unlinks the
 * file, and the query only checks for a regular file there. AutostartAddon::handle maps its three
 * ops onto these functions and runs each one on the runtime's blocking pool, answering the page
 * from that thread.
 */
#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "addons/appimage.hpp"
#include "addons/fs_util.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {

namespace fs = std::filesystem;

// Only an absolute path is taken from either variable. With XDG_CONFIG_HOME=/x the result is
// /x/autostart. If that variable is empty or relative and HOME=/h, the result is
// /h/.config/autostart.
Result<fs::path> autostart_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg == '/') return fs::path(xdg) / "autostart";
  const char* home = std::getenv("HOME");
  if (!home || *home != '/') return Err("HOME is not set");
  return fs::path(home) / ".config" / "autostart";
}

fs::path autostart_file(const fs::path& dir, const AutostartEntry& e) {
  return dir / (e.file_stem + ".desktop");
}

// Exec holds the executable followed by its arguments, as desktop_exec_value renders them, and any
// failure there becomes this function's error. app_name goes into Name and Comment as it stands.
Result<std::string> desktop_entry_text(const AutostartEntry& e) {
  std::vector<std::string> argv{e.executable};
  argv.insert(argv.end(), e.arguments.begin(), e.arguments.end());
  auto exec = addons::desktop_exec_value(argv);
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

// A missing file or directory means "not enabled" rather than an error. Something at the path that
// is not a regular file also reads as false.
Result<bool> autostart_is_enabled(const AutostartEntry& e) {
  auto dir = autostart_dir();
  if (!dir) return Err(dir.error());
  std::error_code ec;
  bool exists = fs::is_regular_file(autostart_file(dir.value(), e), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Err(ec.message());
  return exists;
}

Status autostart_enable(const AutostartEntry& e) {
  auto dir = autostart_dir();
  if (!dir) return Err(dir.error());
  std::error_code ec;
  // This succeeds when the directory already exists, so enabling twice is fine.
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
  // ENOENT counts as success, so disabling an entry that is not there is not an error.
  if (::unlink(autostart_file(dir.value(), e).c_str()) != 0 && errno != ENOENT) {
    return Err(std::strerror(errno));
  }
  return ok_status();
}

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
  // The entry is copied into the job, and the job answers through the shared Responder on the pool
  // thread.
  asio::post(runtime_->blocking_pool(), [entry = entry_, which,
                                         r = std::make_shared<Responder>(
                                             std::move(call.responder))]() {
    if (which == Op::IsEnabled) {
      auto res = autostart_is_enabled(entry);
      if (res) r->resolve(res.value()); else r->reject(res.error());
      return;
    }
    Status st = which == Op::Enable ? autostart_enable(entry) : autostart_disable(entry);
    if (st) r->resolve(nullptr); else r->reject(st.error());
  });
  return true;
}

}  // namespace qvpn::desktop
