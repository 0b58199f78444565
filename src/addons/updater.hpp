// The updater's verification core: the update manifest, version comparison,
// signature check against the trusted key, and installation by rename.
// The manifest format is described in src/addons/UPDATER.md.
// None of these functions touches the network; install_update and
// verify_and_install_update block on file I/O (run them on a worker thread).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "addons/env.hpp"
#include "addons/minisign.hpp"
#include "addons/semver.hpp"
#include "platform/result.hpp"

namespace qvpn::addons {

inline constexpr std::string_view kCurrentVersion = "0.2.2";
inline constexpr std::string_view kManifestPath = "/vpn/latest.json";

// The manifest's platform key for this build: "linux-x86_64", "linux-aarch64", ...
std::string_view current_platform_key();

struct PlatformRelease {
  std::string url;        // https URL of the AppImage
  std::string signature;  // the minisign signature file, as text (decoded when given in Base64)
};

struct UpdateManifest {
  std::string version;  // as published, without a leading "v"
  SemVer semver;
  std::string notes;     // "" when absent
  std::string pub_date;  // RFC 3339 text, "" when absent
  std::map<std::string, PlatformRelease> platforms;
};

Result<UpdateManifest> parse_update_manifest(std::string_view json_text);

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The offer when the manifest's version is newer than `current_version` and it
// has an entry for `platform`; nothing when it is not newer or has no entry.
// An entry that is unusable (not https, signature that does not parse) fails.
Result<std::optional<UpdateOffer>> select_update(const UpdateManifest& manifest, std::string_view current_version,
                                                 std::string_view platform);

// Decides whether a key text may be used to verify updates: a placeholder is
// refused (with a release-build wording when `release_build`), anything else
// must parse as a minisign public key.
Result<MinisignPublicKey> usable_update_key(std::string_view key_text, bool release_build);

// usable_update_key over the compiled-in key and this build's release flag.
Result<MinisignPublicKey> trusted_update_key();
bool is_release_build();

// Verifies downloaded bytes against a signature (file text or Base64 of it).
Status verify_update(std::string_view bytes, std::string_view signature_text, const MinisignPublicKey& key);

// The file to replace: $APPIMAGE with links resolved; must be a regular file.
Result<std::string> appimage_update_target(const Env& env);

// Writes the bytes to a temporary file beside `target`, makes it 0755, fsyncs
// it and renames it over `target`; a failure leaves `target` as it was.
Status install_update(std::string_view bytes, const std::string& target);

// verify_update, then install_update only when the signature holds.
Status verify_and_install_update(std::string_view bytes, std::string_view signature_text,
                                 const MinisignPublicKey& key, const std::string& target);

}  // namespace qvpn::addons
