// Test support for the add-ons: private temporary directories, small file
// helpers, and a minimal minisign writer on top of libsodium so that every
// test makes its own key pair and signatures at run time.
#pragma once

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "../support/files.hpp"

namespace qvpn::addons::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qvpn-addons-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view tail) const { return path_ + "/" + std::string(tail); }

 private:
  std::string path_;
};

using ::qvpn::testing::read_file;

inline void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  ::qvpn::testing::write_file(path, bytes);
  ::chmod(path.c_str(), mode);
}

inline mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool exists_nofollow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Names in a directory that look like our temporary files.
inline int leftover_temps(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++n;
  return n;
}

inline std::string b64(std::string_view bin) {
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A minisign key pair made for one test.
struct MinisignTestKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  static MinisignTestKey generate() {
    if (sodium_init() < 0) throw std::runtime_error("sodium_init failed");
    MinisignTestKey k;
    crypto_sign_keypair(k.pk.data(), k.sk.data());
    randombytes_buf(k.id.data(), k.id.size());
    return k;
  }

  // Written out here rather than taken from the updater: the tests compare
  // the updater's own key id against it.
  std::string id_hex() const {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string s;
    for (int i = 7; i >= 0; --i) {
      s += hex[id[static_cast<std::size_t>(i)] >> 4];
      s += hex[id[static_cast<std::size_t>(i)] & 15];
    }
    return s;
  }

  std::string key_line() const {
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id.data()), id.size());
    raw.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    return b64(raw);
  }

  std::string public_key_file() const {
    return "untrusted comment: minisign public key " + id_hex() + "\n" + key_line() + "\n";
  }

  std::string detached(std::string_view msg) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                         sk.data());
    return std::string(reinterpret_cast<const char*>(sig.data()), sig.size());
  }

  // The four-line signature file; `prehashed` picks "ED" over "Ed". The
  // overrides let a test break one part while keeping the rest consistent.
  struct SignOptions {
    bool prehashed = true;
    std::string trusted_comment = "timestamp:1700000000\tfile:quelmar-vpn.AppImage\thashed";
    const MinisignTestKey* id_from = nullptr;  // write another key's id
  };
  std::string sign(std::string_view file, SignOptions o) const {
    std::string sig;
    if (o.prehashed) {
      unsigned char h[crypto_generichash_BYTES_MAX];
      crypto_generichash(h, sizeof h, reinterpret_cast<const unsigned char*>(file.data()), file.size(), nullptr, 0);
      sig = detached(std::string_view(reinterpret_cast<const char*>(h), sizeof h));
    } else {
      sig = detached(file);
    }
    const auto& kid = o.id_from ? o.id_from->id : id;
    std::string line = o.prehashed ? "ED" : "Ed";
    line.append(reinterpret_cast<const char*>(kid.data()), kid.size());
    line += sig;
    std::string global = detached(sig + o.trusted_comment);
    return "untrusted comment: signature from minisign secret key\n" + b64(line) + "\ntrusted comment: " +
           o.trusted_comment + "\n" + b64(global) + "\n";
  }
  std::string sign(std::string_view file) const { return sign(file, SignOptions{}); }
};

}  // namespace qvpn::addons::test
