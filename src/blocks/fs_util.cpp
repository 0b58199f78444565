/*
 * Small POSIX file helpers: errno text, path joining, parent-by-parent directory creation,
 * complete writes, directory opening, and TempFile for replacing a file by rename. A TempFile
 * makes a hidden, uniquely named file through a directory descriptor; the caller writes through
 * fd(), then commit syncs, closes and renames it onto the final name in that same directory. A
 * TempFile dropped before a successful commit unlinks its file. TempFile keeps the directory
 * descriptor as a plain int without owning it, so the caller's directory must stay open until the
 * TempFile is gone.
 */
#include "blocks/fs_util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "blocks/random_hex.hpp"

namespace qvpn::addons {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Example: join_path("/home/a", "/.local/bin") gives "/home/a/.local/bin"; an empty base returns
// the tail unchanged.
std::string join_path(std::string_view base, std::string_view tail) {
  if (base.empty()) return std::string(tail);
  std::string out(base);
  while (!tail.empty() && tail.front() == '/') tail.remove_prefix(1);
  if (out.back() != '/') out += '/';
  out += tail;
  return out;
}

Status create_dirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Err(os_error_text(ENOENT));
  // Walk from the root down; each prefix that ends at a separator is a parent.
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading '/'; for "/home/a/b" the prefixes are "/home",
    // "/home/a" and "/home/a/b", and for "x//y" the prefix "x/" is skipped.
    std::size_t next = path.find('/', pos + 1);
    std::string prefix = path.substr(0, next);
    pos = next;
    if (prefix.empty() || prefix == "/" || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), mode) == 0) continue;
    int err = errno;
    struct stat st {};
    // An existing entry passes only when it is a directory, links followed; an existing file
    // returns the EEXIST text.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Err(os_error_text(err));
  }
  return ok_status();
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return ok_status();
}

namespace {

std::string random_tag() {
  if (auto tag = random_hex(8)) return *tag;
  // Without the kernel's random bytes the clock has to do: O_EXCL still
  // guards the name, and a taken one is tried again.
  char clock_tag[17];
  std::snprintf(clock_tag, sizeof clock_tag, "%016llx",
                static_cast<unsigned long long>(::getpid()) ^ static_cast<unsigned long long>(::time(nullptr)));
  return clock_tag;
}

}  // namespace

Result<TempFile> TempFile::create(int dirfd, std::string_view final_name, mode_t mode) {
  int last = EEXIST;
  // At most 16 names are tried; only EEXIST or EINTR leads to another attempt, and any other error
  // stops at once with that error.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = "." + std::string(final_name) + ".tmp-" + random_tag();
    int fd = ::openat(dirfd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile(dirfd, UniqueFd(fd), std::move(name));
    last = errno;
    if (last != EEXIST && last != EINTR) break;
  }
  return Err(os_error_text(last));
}

TempFile::TempFile(TempFile&& o) noexcept
    : dirfd_(o.dirfd_), fd_(std::move(o.fd_)), name_(std::move(o.name_)), done_(std::exchange(o.done_, true)) {}

TempFile::~TempFile() {
  if (done_) return;
  fd_.reset();
  (void)::unlinkat(dirfd_, name_.c_str(), 0);
}

Status TempFile::commit(std::string_view final_name, bool* failed_at_rename) {
  if (failed_at_rename) *failed_at_rename = false;
  if (::fsync(fd_.get()) != 0) return Err(os_error_text(errno));
  // The descriptor is released before close so the UniqueFd does not close it a second time; EINTR
  // from close is taken as closed.
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) return Err(os_error_text(errno));
  std::string target(final_name);
  if (::renameat(dirfd_, name_.c_str(), dirfd_, target.c_str()) != 0) {
    if (failed_at_rename) *failed_at_rename = true;
    return Err(os_error_text(errno));
  }
  // done_ is set only after the rename, so any earlier failure leaves the destructor to remove the
  // temporary file.
  done_ = true;
  // The data is in place; a failing directory sync only weakens durability.
  (void)::fsync(dirfd_);
  return ok_status();
}

Result<UniqueFd> open_dir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  return UniqueFd(fd);
}

}  // namespace qvpn::addons
