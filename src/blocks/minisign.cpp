/*
 * Parses minisign public keys and signature files and checks signatures with libsodium. Both
 * parsers take either the plain text or the whole text in Base64, decode each field with
 * base64_decode_strict and copy the fixed-size parts out by offset. minisign_verify takes their
 * results: it compares key ids, checks the Ed25519 signature over the message or over its
 * BLAKE2b-512 hash, and then checks the global signature that binds the trusted comment.
 * ensure_sodium runs before each libsodium use and calls sodium_init at most once.
 */
#include "blocks/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

namespace qvpn::addons {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Splits on LF (a CR before it is dropped); a final LF ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(strip_cr(text.substr(start)));
      break;
    }
    lines.push_back(strip_cr(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

// Trims only space, tab, CR and LF; any other blank character stays and then fails the strict
// Base64 decode.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The decoded key line is 42 bytes: the "Ed" tag, the 8-byte key id at offset 2 and the 32-byte
// key at offset 10.
Result<MinisignPublicKey> parse_key_line(std::string_view line) {
  auto raw = base64_decode_strict(trim_ascii(line));
  if (!raw) return Err("Update public key is malformed: " + raw.error());
  if (raw->size() != 42) return Err("Update public key is malformed: wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return Err("Update public key is malformed: not an Ed25519 key");
  MinisignPublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

}  // namespace

Status ensure_sodium() {
  // The first sodium_init result is kept, so a failed initialisation is reported on every later
  // call without trying again.
  static const int rc = sodium_init();  // thread-safe, once
  if (rc < 0) return Err("libsodium could not be initialised");
  return ok_status();
}

Result<std::string> base64_decode_strict(std::string_view text) {
  if (auto s = ensure_sodium(); !s) return Err(s.error());
  if (text.empty()) return Err("empty Base64 text");
  // Room for three bytes per four characters plus slack, so 56 characters get a 45-byte buffer. No
  // ignore set is passed, so blanks fail. The end check refuses text that sodium stopped short of.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  int rc = sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                             nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
  if (rc != 0 || end != text.data() + text.size()) return Err("invalid Base64");
  out.resize(len);
  return out;
}

std::string minisign_key_id_hex(const std::array<std::uint8_t, 8>& id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s;
  // Bytes are written from the last to the first, so the id reads as a little-endian number:
  // {0x01,0,0,0,0,0,0,0} gives "0000000000000001".
  for (int i = 7; i >= 0; --i) {
    s += hex[id[static_cast<std::size_t>(i)] >> 4];
    s += hex[id[static_cast<std::size_t>(i)] & 15];
  }
  return s;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (t.empty()) return Err("Update public key is malformed: empty");
  auto from_file = [](std::string_view file) -> Result<MinisignPublicKey> {
    auto lines = split_lines(trim_ascii(file));
    if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted)
      return Err("Update public key is malformed: expected a comment line and a key line");
    return parse_key_line(lines[1]);
  };
  // A text starting with the untrusted comment is the key file itself. Anything else must be
  // Base64: a 42-byte decoding is the key line alone, and a decoding that starts with the comment
  // is the encoded file. Any other decoding is refused.
  if (t.substr(0, kUntrusted.size()) == kUntrusted) return from_file(t);
  auto raw = base64_decode_strict(t);
  if (!raw) return Err("Update public key is malformed: " + raw.error());
  if (raw->size() == 42) return parse_key_line(t);
  if (std::string_view(*raw).substr(0, kUntrusted.size()) == kUntrusted) return from_file(*raw);
  return Err("Update public key is malformed: not a minisign public key");
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  std::string_view t = trim_ascii(text);
  std::string decoded;
  // Text that does not start with an untrusted comment is taken as the Base64 of the whole file;
  // decoded owns those bytes, so the line views taken from t stay valid.
  if (t.substr(0, kUntrusted.size()) != kUntrusted) {
    auto raw = base64_decode_strict(t);
    if (!raw) return Err("Update signature is malformed: " + raw.error());
    decoded = std::move(*raw);
    t = decoded;
  }
  auto lines = split_lines(t);
  // split_lines does not count a final line feed as an extra line, so a file ending in one still
  // gives four lines.
  if (lines.size() != 4) return Err("Update signature is malformed: expected four lines");
  if (lines[0].substr(0, kUntrusted.size()) != kUntrusted)
    return Err("Update signature is malformed: the first line is not an untrusted comment");
  if (lines[2].substr(0, kTrusted.size()) != kTrusted)
    return Err("Update signature is malformed: the third line is not a trusted comment");

  auto sig = base64_decode_strict(lines[1]);
  if (!sig) return Err("Update signature is malformed: " + sig.error());
  // 74 bytes: the two-byte algorithm tag, the 8-byte key id at offset 2 and the 64-byte signature
  // at offset 10.
  if (sig->size() != 74) return Err("Update signature is malformed: wrong signature length");
  MinisignSignature s;
  if (sig->compare(0, 2, "Ed") == 0)
    s.prehashed = false;
  else if (sig->compare(0, 2, "ED") == 0)
    s.prehashed = true;
  else
    return Err("Update signature uses an unsupported algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);

  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode_strict(lines[3]);
  if (!global) return Err("Update signature is malformed: " + global.error());
  if (global->size() != 64) return Err("Update signature is malformed: wrong global signature length");
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

Status minisign_verify(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view message) {
  if (auto s = ensure_sodium(); !s) return s;
  // The key ids are compared before any signature check, so a signature from another key gets an
  // error naming both ids.
  if (sig.key_id != key.key_id)
    return Err("Update signature was made with key " + minisign_key_id_hex(sig.key_id) + ", not with the trusted key " +
               minisign_key_id_hex(key.key_id));

  int rc;
  if (sig.prehashed) {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    // For "ED" the signature covers the unkeyed 64-byte BLAKE2b hash of the message, not the
    // message itself.
    static_assert(crypto_generichash_BYTES_MAX == 64);
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.key.data());
  }
  if (rc != 0) return Err("Update signature does not match the downloaded file");

  // The global signature covers the 64 signature bytes followed by the trusted comment text.
  // Editing the comment, or putting it beside another signature, fails here even after the file's
  // signature has passed.
  std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
  signed_comment += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0)
    return Err("Update signature's trusted comment does not verify");
  return ok_status();
}

}  // namespace qvpn::addons
