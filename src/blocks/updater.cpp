/*
 * Turns a JSON update manifest into an offer for this platform, checks a downloaded release
 * against a minisign signature and that offer, and replaces the running AppImage with it.
 * parse_update_manifest reads only this platform's entry, select_update compares versions and
 * rejects unusable entries, and verify_update checks the signature before check_release_identity
 * ties the signed trusted comment to the offered version and platform. UpdateDownload writes the
 * release into a locked temporary file beside the target, verifies it from a read-only mapping and
 * installs it by rename. Calls run in this order: create, then append as bytes arrive, then verify
 * or install.
 */
#include "blocks/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "blocks/fs_util.hpp"

namespace qvpn::addons {

namespace {

bool starts_with_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return false;
  }
  return true;
}

// Absent and null both read as an empty string, so these fields are optional. Any other JSON type
// fails, and the message names the key.
Result<std::string> optional_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Err(std::string("Update manifest is invalid: \"") + key + "\" is not a text");
  return it->get<std::string>();
}

}  // namespace

// Chosen at compile time from the target architecture macros, so the key names the build, not the
// machine. An unlisted architecture gets "linux-unknown", which matches only a manifest that lists
// that key.
std::string_view current_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<UpdateManifest> parse_update_manifest(std::string_view json_text, std::string_view platform) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("Update manifest is not valid JSON: ") + e.what());
  }
  if (!j.is_object()) return Err("Update manifest is invalid: not a JSON object");
  UpdateManifest m;
  m.platform = std::string(platform);

  auto v = j.find("version");
  if (v == j.end() || !v->is_string()) return Err("Update manifest is invalid: \"version\" is missing");
  auto sv = parse_semver(v->get<std::string>());
  if (!sv) return Err("Update manifest is invalid: " + sv.error());
  // The version text is rendered again from the parsed SemVer, so m.version holds to_string's form
  // rather than the manifest's own text, for example without a leading "v".
  m.semver = std::move(*sv);
  m.version = to_string(m.semver);

  auto notes = optional_text(j, "notes");
  if (!notes) return Err(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_text(j, "pub_date");
  if (!date) return Err(date.error());
  m.pub_date = std::move(*date);

  auto p = j.find("platforms");
  if (p == j.end() || !p->is_object()) return Err("Update manifest is invalid: \"platforms\" is missing");
  auto entry = p->find(m.platform);
  // A manifest with no entry for this platform still parses. release stays empty, and
  // select_update then offers nothing instead of failing.
  if (entry == p->end()) return m;
  const std::string& name = m.platform;
  if (!entry->is_object()) return Err("Update manifest is invalid: platform \"" + name + "\" is not an object");
  auto url = entry->find("url");
  auto sig = entry->find("signature");
  if (url == entry->end() || !url->is_string())
    return Err("Update manifest is invalid: platform \"" + name + "\" has no \"url\"");
  if (sig == entry->end() || !sig->is_string())
    return Err("Update manifest is invalid: platform \"" + name + "\" has no \"signature\"");
  // Only the presence and type of url and signature are checked here. The https scheme and the
  // signature's syntax are checked by select_update.
  m.release = PlatformRelease{url->get<std::string>(), sig->get<std::string>()};
  return m;
}

Result<std::optional<UpdateOffer>> select_update(const UpdateManifest& manifest, std::string_view current_version) {
  auto current = parse_semver(current_version);
  if (!current) return Err("Current version is invalid: " + current.error());
  // The version is compared before the platform entry is inspected, so a manifest that is not
  // newer never fails on a broken entry. Example: 1.2.0 against a running 1.2.0 gives 0 and no
  // offer, while 1.3.0 against 1.2.0 goes on.
  if (compare_semver(manifest.semver, *current) <= 0) return std::optional<UpdateOffer>();
  if (!manifest.release) return std::optional<UpdateOffer>();
  const PlatformRelease& r = *manifest.release;
  if (!starts_with_https(r.url))
    return Err("Update manifest is invalid: the download for " + manifest.platform + " is not an https URL");
  // Parsed now so that a broken signature is reported by the check, before
  // anything is downloaded; it is verified after the download.
  auto sig = parse_minisign_signature(r.signature);
  if (!sig) return Err(sig.error());
  // current_version is stored in to_string form so that check_release_identity can parse it again
  // and compare it with the signed version.
  return std::optional<UpdateOffer>(UpdateOffer{manifest.version, manifest.notes, manifest.pub_date, r.url,
                                                r.signature, manifest.platform, to_string(*current)});
}

std::string release_trusted_comment(std::string_view version, std::string_view platform) {
  return "quelmar-vpn " + std::string(version) + " " + std::string(platform);
}

// Two independent checks are made. The exact text match pins both version and platform: an offer
// of 1.3.0 for linux-x86_64 needs a comment ending in " 1.3.0 linux-x86_64". The semver comparison
// then refuses any version that is not newer than the current one. A version that fails to parse
// is refused as well.
Status check_release_identity(std::string_view trusted_comment, const UpdateOffer& offer) {
  const std::string wanted = release_trusted_comment(offer.version, offer.platform);
  if (trusted_comment != wanted) {
    return Err("Update signature does not match the offered version: the release is signed as \"" +
               std::string(trusted_comment) + "\", the offer is \"" + wanted + "\"");
  }
  auto offered = parse_semver(offer.version);
  auto current = parse_semver(offer.current_version);
  if (!offered || !current || compare_semver(*offered, *current) <= 0) {
    return Err("Update signature names version " + offer.version + ", which is not newer than the running " +
               offer.current_version);
  }
  return ok_status();
}

// Any key text that contains the marker counts as a placeholder, not only the exact constant from
// the header.
bool is_placeholder_update_key(std::string_view key_text) {
  return key_text.find("PLACEHOLDER") != std::string_view::npos;
}

// A placeholder always fails; release_build changes only the wording of the message. Any other
// text is handed to the minisign key parser.
Result<MinisignPublicKey> usable_update_key(std::string_view key_text, bool release_build) {
  if (is_placeholder_update_key(key_text)) {
    if (release_build)
      return Err("Refusing to update: this release build carries the placeholder update key, not a real public key");
    return Err("Updates are disabled: the update key of this build is a placeholder");
  }
  return parse_minisign_public_key(key_text);
}

// True only when QVPN_RELEASE is defined to a nonzero value at compile time.
bool is_release_build() {
#if defined(QVPN_RELEASE) && QVPN_RELEASE
  return true;
#else
  return false;
#endif
}

Status verify_update(std::string_view bytes, const UpdateOffer& offer, const MinisignPublicKey& key) {
  // The signature is parsed again from the offer's text because the offer carries only the text,
  // not the parsed form produced in select_update.
  auto sig = parse_minisign_signature(offer.signature);
  if (!sig) return Err(sig.error());
  // The trusted comment is only trusted once its global signature holds.
  if (auto s = minisign_verify(key, *sig, bytes); !s) return s;
  return check_release_identity(sig->trusted_comment, offer);
}

Result<std::string> appimage_update_target(const ProgramFile& self) {
  // foreign_appimage is checked first, so an APPIMAGE inherited from another program gets its own
  // message even though appimage is also unset.
  if (self.foreign_appimage) {
    return Err("Cannot install the update: the program does not run as an AppImage (APPIMAGE names another "
               "program's AppImage, " + *self.foreign_appimage + ")");
  }
  if (!self.appimage)
    return Err("Cannot install the update: APPIMAGE is not set, the program does not run as an AppImage");
  // The real file is replaced, not a link that points at it.
  char buf[PATH_MAX];
  // realpath resolves every link in the path, so the later rename lands in the real file's
  // directory instead of replacing a symlink.
  if (!::realpath(self.path.c_str(), buf))
    return Err("Cannot install the update: " + self.path + ": " + os_error_text(errno));
  struct stat st {};
  if (::stat(buf, &st) != 0) return Err("Cannot install the update: " + std::string(buf) + ": " + os_error_text(errno));
  // A directory or device at the resolved path is refused before any download starts.
  if (!S_ISREG(st.st_mode)) return Err("Cannot install the update: " + std::string(buf) + " is not a regular file");
  return std::string(buf);
}

namespace {

// The bytes of a file, mapped for reading; a release can be far larger than
// what should be copied into memory.
class MappedFile {
 public:
  MappedFile(int fd, std::size_t size) : size_(size) {
    // A zero size is never mapped, and ok() is then false. verify rejects an empty download before
    // it builds a MappedFile.
    if (size_ == 0) return;
    // The read-only MAP_SHARED mapping covers exactly the byte count the caller passes, which is
    // the number of bytes appended, not a size taken from fstat.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
      err_ = errno;
      return;
    }
    data_ = p;
  }
  ~MappedFile() {
    if (data_) ::munmap(data_, size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  bool ok() const { return data_ != nullptr; }
  int error() const { return err_; }
  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  void* data_ = nullptr;
  std::size_t size_;
  int err_ = 0;
};

// Removes the temporary files of earlier downloads of `name` in the
// directory. A download in progress holds a lock on its file; those are left.
void remove_stale_downloads(int dirfd, const std::string& name) {
  // Matches names of the form ".<name>.tmp-<suffix>". The strict > requires the suffix to be
  // non-empty.
  const std::string prefix = "." + name + ".tmp-";
  // fdopendir takes ownership of the descriptor it is given, and closedir closes it. Handing it a
  // dup keeps dirfd open for the openat and unlinkat below.
  int dup = ::dup(dirfd);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return;
  }
  // Names are collected first and removed only after closedir, so the directory is not changed
  // while it is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n.size() > prefix.size() && n.substr(0, prefix.size()) == prefix) stale.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : stale) {
    // O_NOFOLLOW and O_NONBLOCK keep a link or FIFO that matches the pattern from being followed
    // or from blocking the open.
    UniqueFd fd(::openat(dirfd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    // Only regular files owned by the effective user are candidates. Anything else is skipped and
    // left in place.
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // If the non-blocking lock fails, a running download holds the file and it stays. The lock
    // taken here is released when fd closes at the end of the iteration.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    (void)::unlinkat(dirfd, n.c_str(), 0);
  }
}

}  // namespace

Result<std::unique_ptr<UpdateDownload>> UpdateDownload::create(const std::string& target) {
  // Example: "/opt/app.AppImage" gives dir "/opt" and name "app.AppImage". "/x" gives dir "/".
  // "app" gives dir ".". A trailing slash leaves name empty, and create fails.
  std::size_t slash = target.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) return Err("Cannot install the update: invalid target " + target);
  auto dfd = open_dir(dir);
  if (!dfd) return Err("Cannot install the update: " + dir + ": " + dfd.error());
  // The sweep runs before this download's own temporary file exists, so it can never remove that
  // file.
  remove_stale_downloads(dfd->get(), name);
  std::unique_ptr<UpdateDownload> d(new UpdateDownload());
  d->target_ = target;
  d->name_ = name;
  d->dir_ = std::move(dfd).value();
  auto tmp = TempFile::create(d->dir_.get(), name, 0700);
  if (!tmp) return Err("Cannot install the update: " + tmp.error());
  // Held until the file is renamed or removed: the next download's sweep
  // leaves it alone meanwhile.
  if (::flock(tmp->fd(), LOCK_EX | LOCK_NB) != 0) return Err("Cannot install the update: " + os_error_text(errno));
  d->file_.emplace(std::move(tmp).value());
  return d;
}

Status UpdateDownload::append(std::string_view bytes) {
  if (!file_) return Err("Cannot install the update: the download is closed");
  if (auto s = write_all(file_->fd(), bytes); !s) return Err("Cannot install the update: " + s.error());
  // size_ grows only after write_all succeeds. verify later maps exactly this many bytes.
  size_ += bytes.size();
  return ok_status();
}

Status UpdateDownload::verify(const UpdateOffer& offer, const MinisignPublicKey& key) const {
  if (!file_) return Err("Cannot install the update: the download is closed");
  // An empty download is refused here, which also means MappedFile is never built with size 0.
  if (size_ == 0) return Err("Cannot install the update: the download is empty");
  MappedFile m(file_->fd(), static_cast<std::size_t>(size_));
  if (!m.ok()) return Err("Cannot install the update: " + os_error_text(m.error()));
  // The mapping stays alive until verify_update returns, which is as long as the bytes view is
  // needed.
  return verify_update(m.bytes(), offer, key);
}

Status UpdateDownload::install(const UpdateOffer& offer, const MinisignPublicKey& key) {
  // verify runs first and also fails on a closed download, so a second install stops there before
  // fchmod can use the empty optional.
  if (auto s = verify(offer, key); !s) return s;
  // The executable bits are set before commit, so the file never appears at the target path
  // without them.
  if (::fchmod(file_->fd(), 0755) != 0) return Err("Cannot install the update: " + os_error_text(errno));
  Status s = file_->commit(name_);
  // file_ is reset whether commit succeeds or fails, so install can happen only once either way.
  file_.reset();
  if (!s) return Err("Cannot install the update: " + s.error());
  return ok_status();
}

}  // namespace qvpn::addons
