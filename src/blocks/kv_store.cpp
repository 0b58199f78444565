/*
 * Keeps one store's JSON object in memory as an ordered_json, so member order survives a read and
 * a rewrite. app_data_dir picks the data directory from the environment and split_store_path turns
 * the page's relative path into components. load and reload read the file through read_store,
 * which reaches it through open_store_dir: below the data directory's parent, each directory is
 * opened one component at a time without following links and must be a 0700 directory of the
 * effective user. Every mutator ends in changed(), which calls save only when auto_save is set;
 * save rewrites the whole file through a TempFile.
 */
#include "blocks/kv_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "blocks/fs_util.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn::addons {

namespace {

// A store larger than this is not something the page wrote; refusing it keeps
// a stray huge file from being read into memory.
constexpr off_t kMaxStoreBytes = 16 * 1024 * 1024;

using ojson = nlohmann::ordered_json;

// Accepts only a directory owned by the effective user. Its permission bits are forced to exactly
// 0700 when they differ: 0755 is changed to 0700 and 0700 is left alone. The 07777 mask also
// brings setuid, setgid and sticky bits into the comparison, so 01700 is reset too.
Status check_private_dir(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(path + ": " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return Err(path + " is not a directory");
  if (st.st_uid != ::geteuid()) return Err(path + " belongs to another user");
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    return Err(path + ": " + os_error_text(errno));
  return ok_status();
}

// Opens `name` inside `parent` as a directory of our own, creating it (0700)
// when `create` is set; a symbolic link in its place is refused.
Result<UniqueFd> open_child_dir(int parent, const std::string& name, const std::string& shown, bool create) {
  // EEXIST is ignored because whatever is already there is checked by the openat below: O_NOFOLLOW
  // turns a link into ELOOP and O_DIRECTORY turns a file into ENOTDIR, which become the two
  // specific messages.
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return Err(shown + ": " + os_error_text(errno));
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return Err(shown + " is a symbolic link");
    if (err == ENOTDIR) return Err(shown + " is not a directory");
    return Err(shown + ": " + os_error_text(err));
  }
  UniqueFd d(fd);
  // The ownership and mode check runs on the descriptor already opened, so it applies to the same
  // directory that the later *at calls work in.
  if (auto s = check_private_dir(d.get(), shown); !s) return Err(s.error());
  return d;
}

// The directory that holds the store file, walked component by component from
// the data directory without following links. With `create` unset, a missing
// directory gives an invalid descriptor rather than an error.
Result<UniqueFd> open_store_dir(const std::string& data_dir, const std::vector<std::string>& parts, bool create) {
  // Trailing slashes are dropped so the last component can be split off:
  // "/home/a/.local/share/app/" gives base "app" and above "/home/a/.local/share". A data
  // directory of "/" or one without any slash is refused. The directories above base are created
  // and opened with ordinary link-following calls; only base and the store path's own directories
  // go through open_child_dir.
  std::string parent = data_dir;
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  std::size_t slash = parent.find_last_of('/');
  if (slash == std::string::npos || parent.size() <= 1) return Err("invalid data directory " + data_dir);
  std::string base = parent.substr(slash + 1);
  std::string above = slash == 0 ? "/" : parent.substr(0, slash);
  if (create) {
    if (auto s = create_dirs(above, 0700); !s) return Err(above + ": " + s.error());
  }
  auto up = open_dir(above);
  if (!up) {
    // Without create, a parent that cannot be opened, for any reason, is treated as a store whose
    // directory does not exist yet.
    if (!create) return UniqueFd();
    return Err(above + ": " + up.error());
  }
  std::string shown = parent;
  auto cur = open_child_dir(up->get(), base, shown, create);
  // The loop stops one short of the last part, because parts.back() is the file name: parts
  // {"a","b","s.json"} opens base, then base/a, then base/a/b. It also stops at the first failure,
  // leaving that error in cur.
  for (std::size_t i = 0; cur && i + 1 < parts.size(); ++i) {
    shown += "/" + parts[i];
    cur = open_child_dir(cur->get(), parts[i], shown, create);
  }
  // After a failed walk without create, the shown path is opened again the ordinary way: ENOENT
  // there means the directory is absent and gives an invalid descriptor; in every other case the
  // walk's own error is returned.
  if (!cur && !create) {
    // A missing directory means an empty store; any other fault is reported.
    int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return UniqueFd();
    if (fd >= 0) ::close(fd);
  }
  return cur;
}

// Reads and parses the store file. A missing file gives nullopt.
Result<std::optional<ojson>> read_store(const std::string& data_dir, const std::vector<std::string>& parts,
                                        const std::string& path) {
  auto dir = open_store_dir(data_dir, parts, false);
  if (!dir) return Err("Failed to open store " + path + ": " + dir.error());
  if (!dir->valid()) return std::optional<ojson>();
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO, which the S_ISREG check then
  // refuses; O_NOFOLLOW refuses a link standing in place of the file.
  int fd = ::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return std::optional<ojson>();
    if (err == ELOOP) return Err("Failed to open store " + path + ": it is a symbolic link");
    return Err("Failed to open store " + path + ": " + os_error_text(err));
  }
  UniqueFd f(fd);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return Err("Failed to open store " + path + ": " + os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return Err("Failed to open store " + path + ": not a regular file");
  // The size is checked from fstat before reading and again on the growing text, which also
  // catches a file that grows while it is read.
  if (st.st_size > kMaxStoreBytes) return Err("Failed to open store " + path + ": the file is too large");
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err("Failed to read store " + path + ": " + os_error_text(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (static_cast<off_t>(text.size()) > kMaxStoreBytes)
      return Err("Failed to open store " + path + ": the file is too large");
  }
  ojson parsed;
  try {
    parsed = ojson::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // On a parse failure nothing writes the file, so the bad content stays on disk as it was.
    return Err("Store file " + path + " is corrupt and was left as it is: " + e.what());
  }
  if (!parsed.is_object())
    return Err("Store file " + path + " is corrupt and was left as it is: the top level is not a JSON object");
  return std::optional<ojson>(std::move(parsed));
}

}  // namespace

// With HOME=/home/a, no XDG_DATA_HOME and identifier "app" the result is
// "/home/a/.local/share/app". A relative HOME is reported the same way as a missing one.
Result<std::string> app_data_dir(const Env& env, std::string_view identifier) {
  // A relative XDG_DATA_HOME is invalid by the base-directory rules and ignored.
  if (env.xdg_data_home && !env.xdg_data_home->empty() && env.xdg_data_home->front() == '/')
    return join_path(*env.xdg_data_home, std::string(identifier));
  if (!env.home || env.home->empty() || env.home->front() != '/') return Err("HOME not set");
  return join_path(join_path(*env.home, ".local/share"), std::string(identifier));
}

// Splits on '/', so "conf/ui.json" gives {"conf","ui.json"}. A trailing or doubled slash produces
// an empty component and is refused. With "." and ".." also refused, each component is a plain
// name; the last one is the file, the others are directories.
Result<std::vector<std::string>> split_store_path(std::string_view page_path) {
  if (page_path.empty()) return Err("store path is empty");
  if (page_path.find('\0') != std::string_view::npos) return Err("store path holds a NUL character");
  if (page_path.front() == '/') return Err("store path must be relative to the application's data directory");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = page_path.find('/', start);
    std::string_view part = page_path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty()) return Err("store path has an empty component");
    if (part == "." || part == "..")
      return Err("store path must stay inside the application's data directory");
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// Defaults must be an object because data_ is always a JSON object, which keys, values and entries
// walk member by member.
Result<KvStore> KvStore::load(const std::string& data_dir, std::string_view page_path, KvStoreOptions options) {
  auto parts = split_store_path(page_path);
  if (!parts) return Err(parts.error());
  if (!options.defaults.is_object()) return Err("store defaults must be a JSON object");
  std::string path = data_dir;
  for (const auto& p : *parts) path = join_path(path, p);
  KvStore store(data_dir, std::move(*parts), std::move(path), std::move(options));
  // The directories are made now so that a later save cannot fail on them.
  auto dir = open_store_dir(store.data_dir_, store.parts_, true);
  if (!dir) return Err("Failed to open store " + store.path_ + ": " + dir.error());
  // The file is read through a fresh walk rather than through the descriptor just opened; the
  // first walk has already created the directories, so this one finds them.
  auto content = read_store(store.data_dir_, store.parts_, store.path_);
  if (!content) return Err(content.error());
  // A missing file gives a copy of the defaults as ordered_json; options_ keeps its own copy for
  // reset.
  store.data_ = *content ? std::move(**content) : ojson(store.options_.defaults);
  return store;
}

std::optional<nlohmann::json> KvStore::get(std::string_view key) const {
  auto it = data_.find(std::string(key));
  if (it == data_.end()) return std::nullopt;
  // The value is copied into plain nlohmann::json, whose objects keep their keys sorted, so member
  // order inside a nested object can differ from the stored order.
  return nlohmann::json(*it);
}

bool KvStore::has(std::string_view key) const { return data_.contains(std::string(key)); }

// The in-memory change stays in place even when the save fails; the failure is only returned.
Status KvStore::changed() { return options_.auto_save ? save() : ok_status(); }

Status KvStore::set(std::string_view key, nlohmann::json value) {
  data_[std::string(key)] = ojson(std::move(value));
  return changed();
}

Result<bool> KvStore::remove(std::string_view key) {
  // Only a key that was present leads to a save; removing an absent key returns false and leaves
  // the file alone.
  bool had = data_.erase(std::string(key)) > 0;
  if (had) {
    if (auto s = changed(); !s) return Err(s.error());
  }
  return had;
}

Status KvStore::clear() {
  // Leaves an empty object, not the defaults; reset is the call that returns to them.
  data_ = ojson::object();
  return changed();
}

Status KvStore::reset() {
  data_ = ojson(options_.defaults);
  return changed();
}

std::vector<std::string> KvStore::keys() const {
  std::vector<std::string> out;
  // items() on ordered_json walks members in insertion order, so keys, values and entries list the
  // same keys in the same order.
  for (const auto& [k, v] : data_.items()) out.push_back(k);
  return out;
}

std::vector<nlohmann::json> KvStore::values() const {
  std::vector<nlohmann::json> out;
  for (const auto& [k, v] : data_.items()) out.emplace_back(v);
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> KvStore::entries() const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (const auto& [k, v] : data_.items()) out.emplace_back(k, nlohmann::json(v));
  return out;
}

std::size_t KvStore::length() const { return data_.size(); }

Status KvStore::reload() {
  auto content = read_store(data_dir_, parts_, path_);
  if (!content) return Err(content.error());
  // On a read error data_ is left untouched; a missing file brings back the defaults, as it does
  // in load.
  data_ = *content ? std::move(**content) : ojson(options_.defaults);
  return ok_status();
}

Status KvStore::save() const {
  // The directories are walked, and created if needed, on each save, so one removed since load is
  // made again.
  auto dir = open_store_dir(data_dir_, parts_, true);
  if (!dir) return Err("Failed to save store " + path_ + ": " + dir.error());
  // The replace handler makes dump put a replacement character in place of invalid UTF-8 in
  // strings rather than throw, so such a string cannot stop the save.
  std::string text = data_.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto tmp = TempFile::create(dir->get(), parts_.back(), 0600);
  if (!tmp) return Err("Failed to save store " + path_ + ": " + tmp.error());
  // The umask can only take bits away; this makes the mode exact.
  if (::fchmod(tmp->fd(), 0600) != 0) return Err("Failed to save store " + path_ + ": " + os_error_text(errno));
  if (auto s = write_all(tmp->fd(), text); !s) return Err("Failed to save store " + path_ + ": " + s.error());
  // commit does the fsync, rename and directory fsync. On any earlier return, tmp is dropped
  // without having been renamed, and that removes the temporary file.
  if (auto s = tmp->commit(parts_.back()); !s) return Err("Failed to save store " + path_ + ": " + s.error());
  return ok_status();
}

}  // namespace qvpn::addons
