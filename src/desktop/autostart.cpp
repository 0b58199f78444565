#include "desktop/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/runtime.hpp"

namespace qvpn::desktop {

namespace fs = std::filesystem;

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

std::string desktop_exec_line(const std::string& program, const std::vector<std::string>& args) {
  auto quote = [](const std::string& a) {
    bool plain = !a.empty();
    for (char c : a) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=+,:@", c))) {
        plain = false;
      }
    }
    if (plain) return a;
    std::string q = "\"";
    for (char c : a) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
    // A literal percent sign is doubled in Exec= (field codes begin with it).
    std::string out;
    for (char c : q) {
      out += c;
      if (c == '%') out += '%';
    }
    return out;
  };
  std::string line = quote(program);
  for (const auto& a : args) line += " " + quote(a);
  return line;
}

std::string desktop_entry_text(const AutostartEntry& e) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" + e.app_name + "\n"
         "Comment=" + e.app_name + " start-up\n"
         "Exec=" + desktop_exec_line(e.executable, e.arguments) + "\n"
         "StartupNotify=false\n"
         "Terminal=false\n";
}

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
  fs::create_directories(dir.value(), ec);
  if (ec) return Err(ec.message());
  const fs::path target = autostart_file(dir.value(), e);
  const fs::path tmp = target.string() + ".tmp";
  const std::string text = desktop_entry_text(e);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err(std::strerror(errno));
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Err(std::strerror(err));
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(std::strerror(err));
  }
  // Replaced whole, so a session manager never reads half an entry.
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Err(std::strerror(err));
  }
  return ok_status();
}

Status autostart_disable(const AutostartEntry& e) {
  auto dir = autostart_dir();
  if (!dir) return Err(dir.error());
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
