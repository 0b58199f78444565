// The updater's verification core: the update manifest, version comparison,
// signature check against the trusted key, and installation by rename.
// The manifest format is described in src/blocks/UPDATER.md.
// None of these functions touches the network; the download's file
// operations block on file I/O (run them on a worker thread).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "blocks/env.hpp"
#include "blocks/fs_util.hpp"
#include "blocks/minisign.hpp"
#include "blocks/semver.hpp"
#include "platform/result.hpp"

namespace qvpn::addons {

inline constexpr std::string_view kManifestPath = "/vpn/latest.json";

// The manifest's platform key for this build: "linux-x86_64", "linux-aarch64", ...
std::string_view current_platform_key();

struct PlatformRelease {
  std::string url;        // https URL of the AppImage
  std::string signature;  // the minisign signature file, as text (decoded when given in Base64)
};

struct UpdateManifest {
  std::string version;  // canonical, without a leading "v"
  SemVer semver;
  std::string notes;     // "" when absent
  std::string pub_date;  // RFC 3339 text, "" when absent
  std::string platform;  // the platform the manifest was read for
  std::optional<PlatformRelease> release;  // its entry; other platforms' are not read
};

// Reads the manifest for one platform: only that platform's entry is
// checked, so a broken entry of another platform does not fail the check.
Result<UpdateManifest> parse_update_manifest(std::string_view json_text, std::string_view platform);

struct UpdateOffer {
  std::string version;  // canonical
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
  std::string platform;         // what the release's signature must name
  std::string current_version;  // what it must be newer than
};

// The offer when the manifest's version is newer than `current_version` and it
// has an entry for its platform; nothing when it is not newer or has no entry.
// An entry that is unusable (not https, signature that does not parse) fails.
Result<std::optional<UpdateOffer>> select_update(const UpdateManifest& manifest, std::string_view current_version);

// The trusted comment a release is signed with: "quelmar-vpn <version> <platform>".
std::string release_trusted_comment(std::string_view version, std::string_view platform);

// The signed trusted comment must name exactly the offered version and
// platform, and that version must be newer than the running one: otherwise a
// manifest could offer any older signed release, or another platform's.
Status check_release_identity(std::string_view trusted_comment, const UpdateOffer& offer);

// What the configuration's `pubkey` holds until the release key is put there.
inline constexpr std::string_view kUpdatePublicKeyPlaceholder = "PLACEHOLDER-UPDATE-PUBLIC-KEY-REPLACE-BEFORE-RELEASE";
bool is_placeholder_update_key(std::string_view key_text);

// Decides whether a key text may be used to verify updates: a placeholder is
// refused (with a release-build wording when `release_build`), anything else
// must parse as a minisign public key.
Result<MinisignPublicKey> usable_update_key(std::string_view key_text, bool release_build);

bool is_release_build();

// Verifies downloaded bytes against the offer's signature (file text or
// Base64 of it) and the release it names (check_release_identity).
Status verify_update(std::string_view bytes, const UpdateOffer& offer, const MinisignPublicKey& key);

// The file to replace: the AppImage this program runs from, with links
// resolved; must be a regular file. A program that runs from no AppImage
// (also one that inherited another's APPIMAGE) cannot be updated.
Result<std::string> appimage_update_target(const ProgramFile& self);

// A release as it is downloaded: a fresh temporary file beside the AppImage
// it is to replace, written as the bytes arrive, verified and installed from
// the file itself, so that no release is ever held in memory. Dropped without
// being installed, the file is removed again.
class UpdateDownload {
 public:
  // Removes what interrupted installs left beside `target` (files of its
  // temporary-name pattern that no running download holds), then makes the file.
  static Result<std::unique_ptr<UpdateDownload>> create(const std::string& target);

  Status append(std::string_view bytes);
  std::uint64_t size() const { return size_; }
  const std::string& target() const { return target_; }

  // verify_update over the bytes written.
  Status verify(const UpdateOffer& offer, const MinisignPublicKey& key) const;
  // Verifies again right before the rename (the file is what was signed),
  // makes it 0755, fsyncs it and renames it over the target; a failure
  // leaves the target as it was. Once only.
  Status install(const UpdateOffer& offer, const MinisignPublicKey& key);

 private:
  UpdateDownload() = default;
  std::string target_;
  std::string name_;  // the target's file name
  UniqueFd dir_;
  std::optional<TempFile> file_;  // after dir_: closed and removed first
  std::uint64_t size_ = 0;
};

}  // namespace qvpn::addons
