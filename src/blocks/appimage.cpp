#include "blocks/appimage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "blocks/fs_util.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace qvpn::addons {

namespace {

constexpr std::string_view kAppImageName = "quelmar-vpn.AppImage";
constexpr std::string_view kDesktopName = "quelmar-vpn.desktop";

// Characters that make an Exec argument need double quotes.
bool is_reserved(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '"': case '\'': case '\\': case '>': case '<':
    case '~': case '|': case '&': case ';': case '$': case '*': case '?': case '#':
    case '(': case ')': case '`':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_control(unsigned char c) {
  return (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
}

// Copies `src` into a fresh temporary file in the target directory and renames
// it over the target, so a failed copy never leaves a truncated AppImage in
// place. The error text is the failed call's.
Status copy_into_place(int src_fd, const std::string& target_dir) {
  auto dir = open_dir(target_dir);
  if (!dir) return Err(dir.error());
  auto tmp = TempFile::create(dir->get(), kAppImageName, 0700);
  if (!tmp) return Err(tmp.error());
  std::vector<char> buf(1 << 17);
  for (;;) {
    ssize_t n = ::read(src_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    if (n == 0) break;
    auto w = write_all(tmp->fd(), std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (!w) return w;
  }
  // The copy is executable before it becomes visible under its final name.
  if (::fchmod(tmp->fd(), 0755) != 0) return Err(os_error_text(errno));
  return tmp->commit(kAppImageName);
}

}  // namespace

Result<std::string> desktop_exec_value(const std::vector<std::string>& argv) {
  std::string value;
  for (const std::string& word : argv) {
    bool needs_quotes = word.empty();
    for (char c : word) {
      if (is_forbidden_control(static_cast<unsigned char>(c)))
        return Err("a control character cannot be written into a desktop entry");
      if (is_reserved(c) || c == '\r') needs_quotes = true;
    }
    if (!value.empty()) value += ' ';
    // Inside double quotes, " ` $ and \ take a backslash.
    if (needs_quotes) value += '"';
    for (char c : word) {
      if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) value += '\\';
      value += c;
    }
    if (needs_quotes) value += '"';
  }
  // Then the rules of every string value of the file: backslash and line
  // breaks escaped; and a literal percent sign doubled so it is no field code.
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '%': out += "%%"; break;
      default: out += c;
    }
  }
  return out;
}

Result<std::string> desktop_exec_value(std::string_view path) {
  return desktop_exec_value(std::vector<std::string>{std::string(path)});
}

Result<std::string> desktop_entry_text(std::string_view target) {
  auto exec = desktop_exec_value(target);
  if (!exec) return Err(exec.error());
  std::string t;
  t += "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=Quelmar VPN\n";
  t += "Comment=Quelmar VPN Desktop\n";
  t += "Exec=" + *exec + "\n";
  t += "Terminal=false\n";
  t += "Categories=Network;Security;\n";
  t += "StartupNotify=true\n";
  return t;
}

Result<std::string> install_appimage_linux(const std::string& appimage_path, const Env& env) {
  // 1. The trimmed source path.
  std::string source(is_valid_utf8(appimage_path) ? trim_unicode_ws(appimage_path) : std::string_view(appimage_path));
  if (source.empty()) return Err("appimage_path is empty");

  // 2. The source must exist (links followed).
  struct stat src_st {};
  if (::stat(source.c_str(), &src_st) != 0) return Err("AppImage not found: " + source);

  // 3. HOME. An empty or relative HOME would install relative to the working
  // directory, so it counts as not set.
  if (!env.home || !is_valid_utf8(*env.home) || env.home->empty() || env.home->front() != '/')
    return Err("HOME not set");
  const std::string& home = *env.home;

  // 4.
  std::string bin_dir = join_path(home, ".local/bin");
  if (auto s = create_dirs(bin_dir, 0777); !s) return Err("Failed to create ~/.local/bin: " + s.error());

  // 5. Copy. Only a regular file is copied: reading a FIFO or a device could
  // block for ever or have side effects.
  std::string target = join_path(bin_dir, kAppImageName);
  const std::string copy_fail = "Failed to copy AppImage to " + target + ": ";
  if (!S_ISREG(src_st.st_mode)) return Err(copy_fail + "the source is not a regular file");
  {
    // O_NONBLOCK: should the path have turned into a FIFO since the stat,
    // open does not wait for a writer; fstat then refuses it.
    int fd = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return Err(copy_fail + os_error_text(errno));
    UniqueFd src(fd);
    struct stat st {};
    if (::fstat(src.get(), &st) != 0) return Err(copy_fail + os_error_text(errno));
    if (!S_ISREG(st.st_mode)) return Err(copy_fail + "the source is not a regular file");
    int flags = ::fcntl(src.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(src.get(), F_SETFL, flags & ~O_NONBLOCK);

    // Installing the installed copy over itself: the file is already there,
    // so the copy is skipped and the remaining steps run on it.
    struct stat tgt_st {};
    bool same = ::stat(target.c_str(), &tgt_st) == 0 && tgt_st.st_dev == st.st_dev && tgt_st.st_ino == st.st_ino;
    if (!same) {
      if (auto s = copy_into_place(src.get(), bin_dir); !s) return Err(copy_fail + s.error());
    }
  }

  // 6.
  struct stat tgt_st {};
  if (::stat(target.c_str(), &tgt_st) != 0) return Err("Failed to stat target AppImage: " + os_error_text(errno));
  // 7.
  if (::chmod(target.c_str(), 0755) != 0) return Err("Failed to chmod target AppImage: " + os_error_text(errno));

  // 8.
  std::string apps_dir = join_path(home, ".local/share/applications");
  if (auto s = create_dirs(apps_dir, 0777); !s) return Err("Failed to create applications dir: " + s.error());

  // 9 and 10: the entry goes to a temporary file that is renamed into place,
  // so a failure never leaves a partly written entry behind.
  auto text = desktop_entry_text(target);
  if (!text) return Err("Failed to write desktop entry: " + text.error());
  auto dir = open_dir(apps_dir);
  if (!dir) return Err("Failed to write desktop entry: " + dir.error());
  auto tmp = TempFile::create(dir->get(), kDesktopName, 0666);  // 0666 less the umask
  if (!tmp) return Err("Failed to write desktop entry: " + tmp.error());
  if (auto s = write_all(tmp->fd(), *text); !s) return Err("Failed to write desktop entry bytes: " + s.error());
  bool at_rename = false;
  if (auto s = tmp->commit(kDesktopName, &at_rename); !s)
    return Err((at_rename ? "Failed to write desktop entry: " : "Failed to write desktop entry bytes: ") + s.error());

  // 11.
  return target;
}

Status chmod_exec(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err(os_error_text(errno));
  if (::chmod(path.c_str(), 0755) != 0) return Err(os_error_text(errno));
  return ok_status();
}

}  // namespace qvpn::addons
