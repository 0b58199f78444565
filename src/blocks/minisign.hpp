// Verification of minisign signatures (Ed25519) with libsodium.
//
// Public key: "Ed" + 8-byte key id + 32-byte Ed25519 key, in Base64, usually as
// the second line of a two-line file whose first line is an untrusted comment.
// Signature file, four lines:
//   untrusted comment: <text>
//   Base64("Ed" or "ED" + 8-byte key id + 64-byte signature)
//   trusted comment: <text>
//   Base64(64-byte global signature over the signature bytes + the trusted comment text)
// "Ed" signs the file itself (legacy); "ED" signs the file's BLAKE2b-512 hash.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace qvpn::addons {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Accepts the key line alone, the two-line key file, or that file in Base64
// (the form the application configuration carries).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Accepts the four-line signature file, or that file in Base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Key id as minisign shows it: the little-endian number in upper-case hex.
std::string minisign_key_id_hex(const std::array<std::uint8_t, 8>& id);

// Checks the key id, the signature over `message` (or its BLAKE2b-512 hash for
// "ED") and the global signature over the trusted comment.
Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view message);

// Strict standard Base64 (with padding, no blanks); nullopt-like error when the
// text is not exactly that.
Result<std::string> base64_decode_strict(std::string_view text);

// Calls sodium_init once; fails when libsodium cannot be initialised.
Status ensure_sodium();

}  // namespace qvpn::addons
