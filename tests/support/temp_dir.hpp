// Folders a test makes for itself and removes with everything in them.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace qvpn::testing {

// A fresh folder for fixture scripts and their records.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvpn-test-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // A path inside, as the configuration's strings and the scripts take it.
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

// A fresh TMPDIR for the test, so the private directory is the test's own.
class TempDir : public ScratchDir {
 public:
  TempDir() {
    const char* old = std::getenv("TMPDIR");
    if (old) old_ = old;
    ::setenv("TMPDIR", path().c_str(), 1);
  }
  ~TempDir() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::filesystem::path private_dir() const { return path() / "quelmar-vpn-desktop"; }

 private:
  std::optional<std::string> old_;
};

}  // namespace qvpn::testing
