// File-system helpers shared by the add-ons: error texts in one format, path
// joining, directory creation and the temporary-file-then-rename pattern that
// keeps every file we replace either old or new, never half written.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn::addons {

// The operating system's description of an error number followed by the
// number itself: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// Joins two path pieces with exactly one separator between them ("/home/a/" and
// ".local/bin" give "/home/a/.local/bin"); an empty base gives the tail.
std::string join_path(std::string_view base, std::string_view tail);

// Creates a directory and its missing parents with `mode` (less the umask).
// An existing directory (or a link to one) is fine; anything else in the way
// fails with the error of the mkdir that met it.
Status create_dirs(const std::string& path, mode_t mode);

// Writes all of `bytes`, retrying short writes and EINTR.
Status write_all(int fd, std::string_view bytes);

// A fresh file created beside its final name inside a directory; removed again
// when it is dropped without having been renamed into place.
class TempFile {
 public:
  // Creates ".<final_name>.tmp-<random>" in dirfd with O_EXCL and without
  // following links. `mode` is passed to open, so the umask applies to it.
  static Result<TempFile> create(int dirfd, std::string_view final_name, mode_t mode);

  TempFile(TempFile&& o) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }

  // fsync, close, rename over `final_name` in the same directory, then fsync
  // the directory so the rename itself survives a crash. The error text is the
  // failed call's os_error_text; `failed_at_rename` tells which half failed.
  Status commit(std::string_view final_name, bool* failed_at_rename = nullptr);

 private:
  TempFile(int dirfd, UniqueFd fd, std::string name) : dirfd_(dirfd), fd_(std::move(fd)), name_(std::move(name)) {}
  int dirfd_ = -1;
  UniqueFd fd_;
  std::string name_;
  bool done_ = false;
};

// Opens a directory (following links) for use with the *at calls.
Result<UniqueFd> open_dir(const std::string& path);

}  // namespace qvpn::addons
