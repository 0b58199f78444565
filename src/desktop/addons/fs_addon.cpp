/*
 * Gives the web side read-only access to files under the application's own data, config, cache and
 * log folders, derived from the XDG variables or HOME. Every path goes through confine_path, which
 * rejects ".." segments and requires the path to lie inside one of the folders, both as written
 * and again after links are resolved. fs_operation then serves exists, read_dir, whole-file reads
 * and a line reader kept in the resource table. Writing ops are refused outright. FsAddon runs
 * each accepted op on the runtime's blocking pool.
 */
#include "desktop/addons/fs_addon.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "blocks/fs_util.hpp"
#include "blocks/kv_store.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/runtime.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace qvpn::desktop {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Returns an empty string when there is neither an absolute XDG value nor a non-empty home.
// Callers read an empty result as "folder not available". Otherwise the result is the base joined
// with id, where the base is the XDG value, or home joined with fallback.
std::string below(const char* xdg, const std::optional<std::string>& home, const char* fallback,
                  std::string_view id) {
  std::string base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else if (home && !home->empty()) {
    base = addons::join_path(*home, fallback);
  } else {
    return {};
  }
  return addons::join_path(base, id);
}

// A plain prefix match would let "/a/bc" count as inside "/a/b". Requiring the next character to
// be '/' rules that out, unless the root itself ends in '/'. Equal paths count as inside.
bool inside(const std::string& path, const std::string& root) {
  if (path == root) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
         (root.back() == '/' || path[root.size()] == '/');
}

// On failure it returns an empty string and leaves errno as realpath set it. confine_path reads
// errno right after the call.
std::string real(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return {};
  return buf;
}

Result<std::string> text_arg(const json& args, const char* key, std::string_view op) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return Err("invalid args `" + std::string(key) + "` for command `fs." + std::string(op) +
               "`: missing or not a string");
  }
  return it->get<std::string>();
}

// A missing or mistyped options object or baseDir reads as empty, which means no base folder.
std::string base_dir_of(const json& args) {
  auto o = args.find("options");
  if (o == args.end() || !o->is_object()) return {};
  auto b = o->find("baseDir");
  return b != o->end() && b->is_string() ? b->get<std::string>() : std::string();
}

// A regular file only (a FIFO or device would block or never end), opened
// without following a final link.
Result<UniqueFd> open_regular(const std::string& path) {
  // O_NONBLOCK lets a FIFO open without waiting for a writer, so that the S_ISREG check can then
  // refuse it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) return Err(addons::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Err(addons::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Err(path + " is not a regular file");
  return fd;
}

// The file's bytes, at most the limit.
Result<std::string> read_confined(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return Err(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err(addons::os_error_text(errno));
  // The fstat size is only a first check. The loop enforces the limit again, because the file can
  // grow while it is being read.
  if (static_cast<std::size_t>(st.st_size) > kFsReadLimit) return Err(path + " is too large to read");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(addons::os_error_text(errno));
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kFsReadLimit) return Err(path + " is too large to read");
  }
  return out;
}

// Reads a text file one line at a time, so a long file is never held whole;
// one line may be as long as a whole file that read_text_file would read.
class LineReader final : public Resource {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}
  std::string_view kind() const override { return "line readers"; }

  // The next line without its line break ("\n" or "\r\n"); nothing at the end.
  Result<std::optional<std::string>> next() {
    // Calls on one reader are serialized, because several pool tasks can fetch the same reader
    // from the table.
    std::lock_guard g(m_);
    for (;;) {
      const std::size_t nl = buf_.find('\n', pos_);
      if (nl != std::string::npos || eof_) {
        // At end of file with nothing left over, next reports the end. A last line without a
        // newline is still returned once.
        if (nl == std::string::npos && pos_ == buf_.size()) return std::optional<std::string>();
        const std::size_t end = nl == std::string::npos ? buf_.size() : nl;
        // Strips one \r before the \n, so "a\r\n" yields "a". The end > pos_ test keeps an empty
        // line from looking back past its own start.
        const std::size_t stop = end > pos_ && buf_[end - 1] == '\r' ? end - 1 : end;
        std::string line = to_valid_utf8(std::string_view(buf_).substr(pos_, stop - pos_));
        pos_ = nl == std::string::npos ? buf_.size() : nl + 1;
        return std::optional<std::string>(std::move(line));
      }
      // More than kFsReadLimit unconsumed bytes without a newline means a single line is too long.
      // The test runs before each read, so the buffer stays near the limit plus one chunk.
      if (buf_.size() - pos_ > kFsReadLimit) return Err("a line of the file is too long to read");
      // Consumed lines are dropped from the front before more is read, so the buffer holds only
      // the current partial line.
      buf_.erase(0, pos_);
      pos_ = 0;
      char chunk[65536];
      ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Err(addons::os_error_text(errno));
      // A zero read marks end of file. On the next pass the remaining tail is returned as a final
      // line, or the end is reported.
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<std::size_t>(n > 0 ? n : 0));
    }
  }

 private:
  std::mutex m_;
  UniqueFd fd_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

Result<ordered_json> next_line(ResourceTable& resources, const json& args) {
  auto rid = args.find("rid");
  // The id must be an unsigned JSON number. A resource of another kind, or an id that is already
  // closed, fails below.
  if (rid == args.end() || !rid->is_number_unsigned()) {
    return Err("invalid args `rid` for command `fs.read_text_file_lines_next`: missing or not a resource id");
  }
  const auto id = rid->get<std::uint64_t>();
  auto reader = resources.get<LineReader>(id);
  if (!reader) return Err("resource id " + std::to_string(id) + " is not an open line reader");
  auto line = reader->next();
  // The end of the file, or a failed read, ends the reader.
  if (!line || !line.value()) resources.close(id);
  if (!line) return Err(line.error());
  // null tells the caller the file has ended; by then the reader is already closed.
  if (!line.value()) return ordered_json(nullptr);
  return ordered_json(std::move(*line.value()));
}

}  // namespace

AppFolders app_folders(const addons::Env& env, const char* xdg_config_home, const char* xdg_cache_home,
                       std::string_view identifier) {
  // AppData and AppLocalData share the data folder, and logs sit beneath it. Each key is left out
  // when its base cannot be determined, so the map can be empty.
  AppFolders f;
  const char* data = env.xdg_data_home ? env.xdg_data_home->c_str() : nullptr;
  std::string d = below(data, env.home, ".local/share", identifier);
  if (!d.empty()) {
    f["AppData"] = d;
    f["AppLocalData"] = d;
    f["AppLog"] = addons::join_path(d, "logs");
  }
  std::string c = below(xdg_config_home, env.home, ".config", identifier);
  if (!c.empty()) f["AppConfig"] = c;
  std::string k = below(xdg_cache_home, env.home, ".cache", identifier);
  if (!k.empty()) f["AppCache"] = k;
  return f;
}

Result<std::string> confine_path(const AppFolders& folders, const std::string& path,
                                 const std::string& base_dir, bool must_exist, int* os_errno) {
  // An embedded NUL would cut the path short in the C calls, so it is refused.
  if (path.find('\0') != std::string::npos) return Err("invalid path");
  // No "..": a path is read where it says, never climbed out of.
  std::size_t i = 0;
  // Walks every '/'-separated segment, including the last. Only a segment that is exactly ".."
  // fails, so "a..b" and "..." pass.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.compare(i, j - i, "..") == 0 && j - i == 2) return Err("path not allowed: " + path);
    i = j + 1;
  }
  std::string full;
  if (!path.empty() && path[0] == '/') {
    full = path;
  } else {
    // A relative path needs a named base folder. Example: "x.txt" with baseDir "AppConfig" becomes
    // the config folder joined with "x.txt".
    if (base_dir.empty()) return Err("path not allowed: " + path + " (a relative path needs a base folder)");
    auto b = folders.find(base_dir);
    if (b == folders.end()) return Err("unknown base folder: " + base_dir);
    full = path.empty() ? b->second : addons::join_path(b->second, path);
  }
  bool lexically_inside = false;
  // The check on the unresolved path comes first, so a path outside every folder is refused before
  // realpath touches it.
  for (const auto& [name, root] : folders) lexically_inside = lexically_inside || inside(full, root);
  if (!lexically_inside) return Err("path not allowed: " + path);

  // Resolved, so that a link inside the folders cannot point outside them.
  std::string resolved = real(full);
  if (resolved.empty()) {
    int err = errno;
    if (os_errno) *os_errno = err;
    // For a must-exist op any failure ends here. Otherwise only ENOENT continues, and os_errno
    // lets exists answer false.
    if (must_exist || err != ENOENT) return Err(addons::os_error_text(err));
    std::size_t slash = full.find_last_of('/');
    // The parent is resolved instead, so a missing final name is still checked for containment
    // through its real parent. A missing parent also fails with ENOENT.
    std::string parent = real(slash == 0 ? "/" : full.substr(0, slash));
    if (parent.empty()) {
      if (os_errno) *os_errno = ENOENT;
      return Err(addons::os_error_text(ENOENT));
    }
    resolved = addons::join_path(parent, full.substr(slash + 1));
  }
  for (const auto& [name, root] : folders) {
    // Roots are resolved as well, so folders reached through links still compare equal. A root
    // that does not resolve comes back empty and is skipped.
    std::string r = real(root);
    if (!r.empty() && inside(resolved, r)) return resolved;
  }
  return Err("path not allowed: " + path);
}

Result<ordered_json> fs_operation(const AppFolders& folders, ResourceTable& resources, std::string_view op,
                                  const json& args, const std::string& window) {
  // This op takes no path, so it is handled before the path argument is required.
  if (op == "read_text_file_lines_next") return next_line(resources, args);
  if (op == "mkdir" || op == "write_file" || op == "write_text_file" || op == "remove" ||
      op == "rename" || op == "copy_file" || op == "truncate") {
    return Err("fs." + std::string(op) + ": the file-system access of this program is read-only");
  }
  auto path = text_arg(args, "path", op);
  if (!path) return Err(path.error());
  const std::string base = base_dir_of(args);
  if (op == "exists") {
    int os_errno = 0;
    // must_exist is false, so a missing final name gets through to lstat, which then answers
    // false.
    auto p = confine_path(folders, path.value(), base, false, &os_errno);
    if (!p) {
      // A missing folder on the way is simply "not there".
      if (os_errno == ENOENT) return ordered_json(false);
      return Err(p.error());
    }
    struct stat st {};
    // lstat does not follow a final link, so a dangling link still counts as existing.
    return ordered_json(::lstat(p->c_str(), &st) == 0);
  }
  auto p = confine_path(folders, path.value(), base, true);
  if (!p) return Err(p.error());
  if (op == "read_dir") {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(p->c_str()), &::closedir);
    if (!d) return Err(addons::os_error_text(errno));
    ordered_json out = ordered_json::array();
    while (dirent* e = ::readdir(d.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      // If the stat fails, the entry is still listed with all three flags false.
      // AT_SYMLINK_NOFOLLOW reports a link as a link rather than as its target.
      bool have = ::fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
      out.push_back(ordered_json{{"name", to_valid_utf8(name)},
                                 {"isDirectory", have && S_ISDIR(st.st_mode)},
                                 {"isFile", have && S_ISREG(st.st_mode)},
                                 {"isSymlink", have && S_ISLNK(st.st_mode)}});
    }
    return out;
  }
  if (op == "read_text_file_lines") {
    auto fd = open_regular(p.value());
    if (!fd) return Err(fd.error());
    // The reader is registered under the calling window's label. The returned id is what
    // read_text_file_lines_next takes.
    auto rid = resources.add(std::make_shared<LineReader>(std::move(fd).value()), window);
    if (!rid) return Err(rid.error());
    return ordered_json(rid.value());
  }
  if (op == "read_file" || op == "read_text_file") {
    auto bytes = read_confined(p.value());
    if (!bytes) return Err(bytes.error());
    if (op == "read_file") {
      ordered_json out = ordered_json::array();
      // read_file answers with a JSON array of byte values from 0 to 255, one element per byte.
      for (unsigned char c : bytes.value()) out.push_back(c);
      return out;
    }
    return ordered_json(to_valid_utf8(bytes.value()));
  }
  return Err("fs." + std::string(op) + " is not available");
}

bool FsAddon::handle(std::string_view op, CommandCall& call) {
  // mkdir is in the known list, so the call is accepted and answered with fs_operation's read-only
  // error instead of being declined.
  static constexpr std::string_view kOps[] = {"exists", "mkdir", "read_dir", "read_file", "read_text_file",
                                              "read_text_file_lines", "read_text_file_lines_next"};
  bool known = false;
  for (auto k : kOps) known = known || k == op;
  if (!known) return false;
  AppFolders folders = folders_;
  asio::post(runtime_->blocking_pool(), [folders = std::move(folders), id = identifier_, resources = resources_,
                                         op = std::string(op), args = std::move(call.args),
                                         window = call.window_label,
                                         r = std::make_shared<Responder>(std::move(call.responder))]() {
    AppFolders f = folders;
    // An empty folder map is worked out inside the task, from the process environment at the time
    // the task runs.
    if (f.empty()) {
      f = app_folders(addons::Env::from_process(), std::getenv("XDG_CONFIG_HOME"),
                      std::getenv("XDG_CACHE_HOME"), id);
    }
    auto res = fs_operation(f, *resources, op, args, window);
    if (res) r->resolve(std::move(res).value()); else r->reject(res.error());
  });
  return true;
}

}  // namespace qvpn::desktop
