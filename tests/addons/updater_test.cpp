/*
 * Tests for the updater block: semantic version parsing and ordering, parsing and checking
 * minisign keys and signatures, the update manifest, checking that a signature's trusted comment
 * names the offered release, and installing a download over the running AppImage. The flow under
 * test runs as follows. parse_update_manifest reads only this platform's entry, and select_update
 * turns it into an optional UpdateOffer when the version is newer than the running one.
 * UpdateDownload::create opens a temporary file beside the target, append streams bytes into it,
 * and verify or install checks the signature against that file; only install then renames it over
 * the target. usable_update_key refuses the placeholder key, and program_file with
 * appimage_update_target decide which file is the running program.
 */
#include "blocks/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "addons_support.hpp"

namespace qvpn::addons {
namespace {

using test::MinisignTestKey;
using test::TempDir;

// The bytes as one download beside `target`, verified and installed, as the
// updater streams them.
Status verify_and_install_update(std::string_view bytes, const UpdateOffer& offer, const MinisignPublicKey& key,
                                 const std::string& target) {
  // create has to come first because append writes into the file it opens. A failure at any step
  // is returned as it stands, so a test sees the error of the first step that failed.
  auto d = UpdateDownload::create(target);
  if (!d) return Err(d.error());
  if (auto s = (*d)->append(bytes); !s) return s;
  return (*d)->install(offer, key);
}

// ---- semantic versions ----

TEST(SemVer, ParseTable) {
  struct Case {
    std::string text;
    bool ok;
    std::string canonical;
  };
  const std::vector<Case> cases = {
      {"0.2.2", true, "0.2.2"},
      {"v1.0.0", true, "1.0.0"},
      {"1.2.3-rc.1", true, "1.2.3-rc.1"},
      {"1.2.3-alpha-1.x", true, "1.2.3-alpha-1.x"},
      {"1.2.3+build.5", true, "1.2.3+build.5"},
      {"1.2.3-beta+exp.sha.5114f85", true, "1.2.3-beta+exp.sha.5114f85"},
      {"1.2.3+007", true, "1.2.3+007"},  // leading zeros are fine in build metadata
      {"18446744073709551615.0.0", true, "18446744073709551615.0.0"},
      {"", false, ""},
      {"1", false, ""},
      {"1.2", false, ""},
      {"1.2.3.4", false, ""},
      {"01.2.3", false, ""},
      {"1.02.3", false, ""},
      {"1.2.3-01", false, ""},
      {"1.2.3-", false, ""},
      {"1.2.3-a..b", false, ""},
      {"1.2.3+", false, ""},
      {"1.2.3-a_b", false, ""},
      {" 1.2.3", false, ""},
      {"1.2.3 ", false, ""},
      {"1.-2.3", false, ""},
      {"18446744073709551616.0.0", false, ""},
      {"vv1.2.3", false, ""},
  };
  for (const auto& c : cases) {
    auto r = parse_semver(c.text);
    // ASSERT stops before to_string is called on a failed parse.
    ASSERT_EQ(r.ok(), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      EXPECT_EQ(to_string(*r), c.canonical);
    }
  }
}

TEST(SemVer, PrecedenceTable) {
  // Each version is lower than the next one.
  const std::vector<std::string> ascending = {
      "0.2.1",       "0.2.2-alpha", "0.2.2-alpha.1", "0.2.2-alpha.beta", "0.2.2-beta",
      "0.2.2-beta.2", "0.2.2-beta.11", "0.2.2-rc.1", "0.2.2",          "0.2.3",
      "0.2.10",      "0.10.0",      "1.0.0-0",     "1.0.0",            "2.0.0"};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a.ok() && b.ok());
      int c = compare_semver(*a, *b);
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(c, want) << ascending[i] << " vs " << ascending[j];
    }
  }
  // Build metadata and the "v" prefix play no part in precedence.
  EXPECT_EQ(compare_semver(parse_semver("1.0.0+a").value(), parse_semver("1.0.0+b").value()), 0);
  EXPECT_EQ(compare_semver(parse_semver("v1.0.0").value(), parse_semver("1.0.0").value()), 0);
}

// ---- minisign ----

class Minisign : public ::testing::Test {
 protected:
  // A fresh key pair for each test; file_ is the body that each signature in these tests covers.
  MinisignTestKey key_ = MinisignTestKey::generate();
  std::string file_ = "AppImage bytes\x00\x01\x02 of the next release" + std::string(5000, 'z');
  MinisignPublicKey pk() const {
    auto k = parse_minisign_public_key(key_.public_key_file());
    EXPECT_TRUE(k.ok());
    return *k;
  }
  // A parse error is returned as it stands, so a caller sees either a parse error or a
  // verification error.
  Status check(const std::string& sig_text, const std::string& file) const {
    auto sig = parse_minisign_signature(sig_text);
    if (!sig) return Err(sig.error());
    return minisign_verify(pk(), *sig, file);
  }
};

// With prehashed off, the signature covers the file bytes directly. The trusted comment that is
// parsed back must equal the one that was signed.
TEST_F(Minisign, GoodLegacySignature) {
  MinisignTestKey::SignOptions o;
  o.prehashed = false;
  std::string sig = key_.sign(file_, o);
  auto parsed = parse_minisign_signature(sig);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_FALSE(parsed->prehashed);
  EXPECT_EQ(parsed->trusted_comment, o.trusted_comment);
  auto s = check(sig, file_);
  EXPECT_TRUE(s.ok()) << s.error();
}

// Signing with default options gives a prehashed signature.
TEST_F(Minisign, GoodPrehashedSignature) {
  std::string sig = key_.sign(file_);
  auto parsed = parse_minisign_signature(sig);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->prehashed);
  auto s = check(sig, file_);
  EXPECT_TRUE(s.ok()) << s.error();
  // The manifest carries the signature file in Base64; CRLF line ends too.
  EXPECT_TRUE(check(test::b64(sig), file_).ok());
  std::string crlf;
  // Every "\n" is rewritten as "\r\n", and the parser must accept that form.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(crlf, file_).ok());
}

// Both signing modes refuse a file with one bit flipped, a file with one byte appended and an
// empty file. The flipped bit gives the specific mismatch message.
TEST_F(Minisign, TamperedFileIsRefused) {
  for (bool pre : {false, true}) {
    MinisignTestKey::SignOptions o;
    o.prehashed = pre;
    std::string sig = key_.sign(file_, o);
    std::string tampered = file_;
    tampered[3] ^= 1;
    auto s = check(sig, tampered);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Update signature does not match the downloaded file");
    EXPECT_FALSE(check(sig, file_ + "x").ok());
    EXPECT_FALSE(check(sig, "").ok());
  }
}

// The signature is made with our key but carries the other key's id, and the error names both ids
// in hex.
TEST_F(Minisign, WrongKeyIdIsRefused) {
  MinisignTestKey other = MinisignTestKey::generate();
  MinisignTestKey::SignOptions o;
  o.id_from = &other;
  auto s = check(key_.sign(file_, o), file_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Update signature was made with key " + other.id_hex() + ", not with the trusted key " +
                           key_.id_hex());
  // Signed by another key altogether (its own id): refused on the id too.
  EXPECT_FALSE(check(other.sign(file_), file_).ok());
}

// The other key now carries our id, so the id comparison matches. The refusal has to come from the
// signature check itself, with the mismatch message.
TEST_F(Minisign, SignatureByAnotherKeyWithOurIdIsRefused) {
  MinisignTestKey other = MinisignTestKey::generate();
  other.id = key_.id;
  auto s = check(other.sign(file_), file_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Update signature does not match the downloaded file");
}

// The trusted comment is covered by the global signature, so changing any digit in it makes that
// check fail even though the file signature is intact.
TEST_F(Minisign, TamperedTrustedCommentIsRefused) {
  std::string sig = key_.sign(file_);
  std::string needle = "timestamp:1700000000";
  auto pos = sig.find(needle);
  ASSERT_NE(pos, std::string::npos);
  std::string tampered = sig;
  tampered.replace(pos, needle.size(), "timestamp:1800000000");
  auto s = check(tampered, file_);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Update signature's trusted comment does not verify");
}

TEST_F(Minisign, TamperedGlobalSignatureIsRefused) {
  std::string sig = key_.sign(file_);
  // rfind starts before the final newline, so last is the first character of the global signature
  // line. Switching it between 'A' and 'B' changes the decoded bytes and keeps the Base64 valid.
  auto last = sig.rfind('\n', sig.size() - 2) + 1;
  sig[last] = sig[last] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(check(sig, file_).ok());
}

// good has four lines: the untrusted comment, the signature, the trusted comment and the global
// signature, which the cases below address as v[0] to v[3]. Each broken form must fail to parse
// with an error that begins with "Update signature".
TEST_F(Minisign, MalformedSignatureTexts) {
  std::string good = key_.sign(file_);
  auto lines = [&] {
    std::vector<std::string> v;
    std::string cur;
    for (char c : good) {
      if (c == '\n') {
        v.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    return v;
  }();
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& l : v) s += l + "\n";
    return s;
  };
  std::vector<std::pair<std::string, std::string>> cases;
  {
    auto v = lines;
    // '*' is not in the Base64 alphabet.
    v[1][5] = '*';
    cases.emplace_back("bad Base64 in the signature line", join(v));
  }
  {
    auto v = lines;
    // Drops the last character, the padding, so the line length is no longer valid Base64.
    v[1].pop_back();
    cases.emplace_back("signature line without padding", join(v));
  }
  {
    auto v = lines;
    // Drops four Base64 characters, which makes the decoded global signature three bytes short.
    v[3] = v[3].substr(4);
    cases.emplace_back("short global signature", join(v));
  }
  {
    auto v = lines;
    v[3] += "!";
    cases.emplace_back("bad Base64 in the global line", join(v));
  }
  {
    auto v = lines;
    v[0] = "comment: x";
    cases.emplace_back("no untrusted comment", join(v));
  }
  {
    auto v = lines;
    v[2] = "trusted: x";
    cases.emplace_back("no trusted comment", join(v));
  }
  {
    auto v = lines;
    // Drops the global signature line, leaving three lines.
    v.pop_back();
    cases.emplace_back("three lines", join(v));
  }
  {
    auto v = lines;
    // A two-byte algorithm field the parser does not know, with the rest of the line filled.
    std::string raw = "Xy" + std::string(72, 'a');
    v[1] = test::b64(raw);
    cases.emplace_back("unknown algorithm", join(v));
  }
  cases.emplace_back("empty", "");
  cases.emplace_back("not Base64 at all", "%%%%");
  for (const auto& [name, text] : cases) {
    auto r = parse_minisign_signature(text);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      // rfind with a start of 0 tests whether the error text begins with "Update signature".
      EXPECT_TRUE(r.error().rfind("Update signature", 0) == 0) << r.error();
    }
  }
}

// The full public key file, the bare key line and the Base64 of the file must give the same key
// and key id. Below, the empty text, a key line with one character made invalid, a truncated line,
// a comment with no key, an unknown algorithm and a too-short Base64 text are all refused.
TEST_F(Minisign, PublicKeyForms) {
  auto from_file = parse_minisign_public_key(key_.public_key_file());
  auto from_line = parse_minisign_public_key(key_.key_line());
  auto from_b64 = parse_minisign_public_key(test::b64(key_.public_key_file()));
  ASSERT_TRUE(from_file.ok() && from_line.ok() && from_b64.ok());
  EXPECT_EQ(from_file->key, from_line->key);
  EXPECT_EQ(from_b64->key_id, from_line->key_id);
  EXPECT_EQ(minisign_key_id_hex(from_file->key_id), key_.id_hex());

  std::string line = key_.key_line();
  std::string bad = line;
  bad[10] = '#';
  for (const std::string& t : {std::string(), bad, line.substr(0, 40), std::string("untrusted comment: x\n"),
                               test::b64("Xx" + std::string(40, 'k')), std::string("RWQ=")})
    EXPECT_FALSE(parse_minisign_public_key(t).ok()) << t;
}

// QVPN_APP_CONFIG is the path of the app configuration given to the build. A release build and
// another build refuse its key with two different messages.
TEST(MinisignConfigKey, TheConfiguredKeyIsAPlaceholderThatNoBuildTrusts) {
  // The repository carries no release key: the configuration names a
  // placeholder, a release build refuses it and other builds cannot verify.
  auto cfg = nlohmann::json::parse(test::read_file(QVPN_APP_CONFIG));
  std::string key = cfg.at("updater").at("pubkey").get<std::string>();
  auto release = usable_update_key(key, true);
  ASSERT_FALSE(release.ok());
  EXPECT_EQ(release.error(),
            "Refusing to update: this release build carries the placeholder update key, not a real "
            "public key");
  auto dev = usable_update_key(key, false);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error(), "Updates are disabled: the update key of this build is a placeholder");
}

// ---- trusted key ----

TEST(UpdateKey, PlaceholderIsRefused) {
  EXPECT_TRUE(is_placeholder_update_key(kUpdatePublicKeyPlaceholder));
  auto rel = usable_update_key(kUpdatePublicKeyPlaceholder, true);
  ASSERT_FALSE(rel.ok());
  EXPECT_EQ(rel.error(),
            "Refusing to update: this release build carries the placeholder update key, not a real public key");
  auto dev = usable_update_key(kUpdatePublicKeyPlaceholder, false);
  ASSERT_FALSE(dev.ok());
  EXPECT_EQ(dev.error(), "Updates are disabled: the update key of this build is a placeholder");
  auto real = MinisignTestKey::generate();
  EXPECT_TRUE(usable_update_key(real.public_key_file(), true).ok());
  EXPECT_FALSE(usable_update_key("garbage", false).ok());
}

// ---- manifest ----

std::string manifest_json(const std::string& version, const std::string& url, const std::string& sig) {
  nlohmann::json j = {{"version", version},
                      {"notes", "Fixes."},
                      {"pub_date", "2025-03-01T12:00:00Z"},
                      {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", sig}}},
                                     {"linux-aarch64", {{"url", url}, {"signature", sig}}}}}};
  return j.dump();
}

// The "v" is stripped from the version, and release is set because this platform has an entry. The
// minimal manifest shows that empty platforms and a missing notes field are valid, with notes then
// empty.
TEST(Manifest, ParsesTheDocumentedFormat) {
  auto key = MinisignTestKey::generate();
  std::string sig = test::b64(key.sign("x"));
  auto m = parse_update_manifest(manifest_json("v0.3.0", "https://dl.example/q.AppImage", sig), "linux-x86_64");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->version, "0.3.0");
  EXPECT_EQ(m->notes, "Fixes.");
  EXPECT_EQ(m->pub_date, "2025-03-01T12:00:00Z");
  ASSERT_TRUE(m->release);
  EXPECT_EQ(m->release->url, "https://dl.example/q.AppImage");
  auto minimal = parse_update_manifest(R"({"version":"1.0.0","platforms":{}})", "linux-x86_64");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal->notes, "");
}

// These must all fail: a version that is missing, not a string or not a full semantic version;
// platforms that are missing or not an object; notes or pub_date that are present but not strings;
// and this platform's entry when it is not an object or lacks url or signature.
TEST(Manifest, InvalidManifests) {
  const std::vector<std::string> bad = {
      "",
      "not json",
      "[]",
      R"({"platforms":{}})",
      R"({"version":1,"platforms":{}})",
      R"({"version":"1.0","platforms":{}})",
      R"({"version":"1.0.0"})",
      R"({"version":"1.0.0","platforms":[]})",
      R"({"version":"1.0.0","notes":5,"platforms":{}})",
      R"({"version":"1.0.0","pub_date":true,"platforms":{}})",
      R"({"version":"1.0.0","platforms":{"linux-x86_64":"x"}})",
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"signature":"x"}}})",
      R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
  };
  for (const auto& t : bad) EXPECT_FALSE(parse_update_manifest(t, "linux-x86_64").ok()) << t;
}

// Only the program's own platform entry is read: another platform's broken
// entry neither fails the check nor hides this platform's release.
TEST(Manifest, OtherPlatformsEntriesAreNotRead) {
  auto key = MinisignTestKey::generate();
  const std::string sig = test::b64(key.sign("x"));
  const std::string own = R"("linux-x86_64":{"url":"https://dl.example/q.AppImage","signature":")" + sig + R"("})";
  const std::vector<std::string> others = {
      R"("windows-x86_64":{"url":"https://dl.example/q.exe"})",
      R"("windows-x86_64":"x")",
      R"("darwin-aarch64":{"signature":5})",
  };
  for (const auto& other : others) {
    // Each broken foreign entry is tried alone and next to this platform's valid entry. With the
    // running version 0.2.2, an offer exists exactly when this platform's entry is present.
    for (const std::string& platforms : {"{" + other + "}", "{" + other + "," + own + "}"}) {
      auto m = parse_update_manifest(R"({"version":"0.3.0","platforms":)" + platforms + "}", "linux-x86_64");
      ASSERT_TRUE(m.ok()) << platforms << ": " << m.error();
      auto r = select_update(*m, "0.2.2");
      ASSERT_TRUE(r.ok()) << platforms << ": " << r.error();
      EXPECT_EQ(r->has_value(), platforms.find("linux-x86_64") != std::string::npos) << platforms;
    }
  }
  // This platform's own broken entry still fails.
  auto broken = parse_update_manifest(R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/b"}}})",
                                      "linux-x86_64");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), "Update manifest is invalid: platform \"linux-x86_64\" has no \"signature\"");
}

// What a release's signed trusted comment must say for the offer of 0.3.0 on
// linux-x86_64 to a running 0.2.2.
TEST(Manifest, ReleaseIdentityTable) {
  UpdateOffer offer;
  offer.version = "0.3.0";
  offer.platform = "linux-x86_64";
  offer.current_version = "0.2.2";
  EXPECT_EQ(release_trusted_comment("0.3.0", "linux-x86_64"), "quelmar-vpn 0.3.0 linux-x86_64");
  struct Case {
    std::string comment;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"quelmar-vpn 0.3.0 linux-x86_64", true},
      {"quelmar-vpn 0.1.0 linux-x86_64", false},
      {"quelmar-vpn 0.3.1 linux-x86_64", false},
      {"quelmar-vpn 0.3.0-rc.1 linux-x86_64", false},
      {"quelmar-vpn 0.3.0 linux-aarch64", false},
      {"quelmar-vpn 0.3.0 linux", false},
      {"quelmar-vpn 0.3.0", false},
      {"quelmar-vpn  0.3.0 linux-x86_64", false},
      {"other-app 0.3.0 linux-x86_64", false},
      {"timestamp:1700000000\tfile:quelmar-vpn.AppImage\thashed", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Status s = check_release_identity(c.comment, offer);
    EXPECT_EQ(s.ok(), c.ok) << c.comment;
    if (!c.ok && !s.ok()) {
      // The error quotes both the signed comment and the expected one.
      EXPECT_EQ(s.error(), "Update signature does not match the offered version: the release is signed as \"" +
                               c.comment + "\", the offer is \"quelmar-vpn 0.3.0 linux-x86_64\"");
    }
  }
  // An offer that is not newer than the running version is refused even when
  // its signature names it.
  offer.current_version = "0.3.0";
  Status same = check_release_identity("quelmar-vpn 0.3.0 linux-x86_64", offer);
  ASSERT_FALSE(same.ok());
  EXPECT_EQ(same.error(), "Update signature names version 0.3.0, which is not newer than the running 0.3.0");
}

// The running version is 0.2.2. A build suffix makes no version newer, and a pre-release of the
// current version sorts lower, so neither gets an offer. A platform with no entry gets none
// either. Every manifest parses, which shows that the url scheme and the signature text are only
// checked for a newer version: plain http and a signature that is no minisign text fail, while the
// old release with a broken entry is simply not offered.
TEST(Manifest, SelectUpdateTable) {
  auto key = MinisignTestKey::generate();
  std::string sig = test::b64(key.sign("x"));
  struct Case {
    const char* name;
    std::string version, url, sig, platform;
    int want;  // 1 offer, 0 none, -1 error
  };
  const std::string https = "https://dl.example/q.AppImage";
  const std::vector<Case> cases = {
      {"newer patch", "0.2.3", https, sig, "linux-x86_64", 1},
      {"newer minor", "0.10.0", https, sig, "linux-x86_64", 1},
      {"same", "0.2.2", https, sig, "linux-x86_64", 0},
      {"same with build", "0.2.2+5", https, sig, "linux-x86_64", 0},
      {"older", "0.2.1", https, sig, "linux-x86_64", 0},
      {"pre-release of the current", "0.2.2-rc.1", https, sig, "linux-x86_64", 0},
      {"pre-release of the next", "0.2.3-rc.1", https, sig, "linux-x86_64", 1},
      {"other platform only", "0.3.0", https, sig, "linux-riscv64", 0},
      {"plain http", "0.3.0", "http://dl.example/q.AppImage", sig, "linux-x86_64", -1},
      {"broken signature", "0.3.0", https, "bm90IGEgc2lnbmF0dXJl", "linux-x86_64", -1},
      {"old release with broken entry", "0.1.0", "ftp://x", "junk", "linux-x86_64", 0},
  };
  for (const auto& c : cases) {
    auto m = parse_update_manifest(manifest_json(c.version, c.url, c.sig), c.platform);
    ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
    auto r = select_update(*m, "0.2.2");
    if (c.want < 0) {
      EXPECT_FALSE(r.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->has_value(), c.want == 1) << c.name;
    if (c.want == 1) {
      EXPECT_EQ((*r)->url, c.url);
      EXPECT_EQ((*r)->notes, "Fixes.");
    }
  }
  // The test runs on Linux, so the platform key starts with "linux-".
  EXPECT_EQ(current_platform_key().substr(0, 6), "linux-");
}

// ---- installation ----

class UpdateInstall : public ::testing::Test {
 protected:
  // The target's name contains a space and it sits in its own folder, so the temporary files
  // beside it can be counted there alone.
  void SetUp() override {
    target_ = tmp_ / "apps/Quelmar VPN.AppImage";
    test::write_file(target_, "running release 0.2.2", 0755);
  }
  TempDir tmp_;
  std::string target_;
  MinisignTestKey key_ = MinisignTestKey::generate();
  std::string update_ = "release 0.3.0 bytes" + std::string(100000, 'u');
  // A prehashed signature whose trusted comment matches the release that offer_of describes.
  static MinisignTestKey::SignOptions release_signing() { return {true, "quelmar-vpn 0.3.0 linux-x86_64"}; }
  // An offer of 0.3.0 over a running 0.2.2; only the signature changes between tests.
  static UpdateOffer offer_of(std::string signature) {
    UpdateOffer o;
    o.version = "0.3.0";
    o.platform = "linux-x86_64";
    o.current_version = "0.2.2";
    o.signature = std::move(signature);
    return o;
  }
};

TEST_F(UpdateInstall, VerifiedUpdateReplacesTheTargetByRename) {
  ::chmod(target_.c_str(), 0700);
  std::string witness = tmp_ / "witness";
  ASSERT_EQ(::link(target_.c_str(), witness.c_str()), 0);
  auto pk = parse_minisign_public_key(key_.public_key_file());
  ASSERT_TRUE(pk.ok());
  auto s = verify_and_install_update(update_, offer_of(test::b64(key_.sign(update_, release_signing()))), *pk, target_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(test::read_file(target_), update_);
  EXPECT_EQ(test::file_mode(target_), 0755);
  // The old file was never written to: a running copy keeps its bytes.
  EXPECT_EQ(test::read_file(witness), "running release 0.2.2");
  EXPECT_EQ(test::leftover_temps(tmp_ / "apps"), 0);
}

// The four cases are: our key over the untampered bytes; the other key over the tampered bytes;
// our key over the tampered bytes but with the default trusted comment, so the identity check
// fails; and text that is no signature. Each time the target keeps its bytes and mode, and no
// temporary file is left.
TEST_F(UpdateInstall, BadSignatureLeavesTheTargetUntouched) {
  auto pk = parse_minisign_public_key(key_.public_key_file());
  ASSERT_TRUE(pk.ok());
  std::string tampered = update_;
  tampered.back() = 'v';
  MinisignTestKey other = MinisignTestKey::generate();
  for (const std::string& sig : {key_.sign(update_, release_signing()), other.sign(tampered, release_signing()),
                                 key_.sign(tampered), std::string("garbage")}) {
    auto s = verify_and_install_update(tampered, offer_of(sig), *pk, target_);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(test::read_file(target_), "running release 0.2.2");
    EXPECT_EQ(test::file_mode(target_), 0755);
    EXPECT_EQ(test::leftover_temps(tmp_ / "apps"), 0);
  }
}

TEST_F(UpdateInstall, EmptyDownloadIsRefused) {
  auto pk = parse_minisign_public_key(key_.public_key_file());
  ASSERT_TRUE(pk.ok());
  // The empty download is refused even though the signature over the empty body carries the right
  // release comment.
  EXPECT_FALSE(verify_and_install_update("", offer_of(key_.sign("", release_signing())), *pk, target_).ok());
  EXPECT_EQ(test::read_file(target_), "running release 0.2.2");
}

TEST_F(UpdateInstall, MissingDirectoryFails) {
  auto d = UpdateDownload::create(tmp_ / "nowhere/x.AppImage");
  ASSERT_FALSE(d.ok());
  // create fails when the target's folder is missing, and the error carries the system's error
  // text.
  EXPECT_NE(d.error().find("No such file or directory"), std::string::npos) << d.error();
}

// The download is a file beside the target from its first byte on, verified
// from that file, and removed when it is dropped without being installed.
TEST_F(UpdateInstall, TheDownloadIsWrittenBesideTheTarget) {
  auto pk = parse_minisign_public_key(key_.public_key_file());
  ASSERT_TRUE(pk.ok());
  const UpdateOffer offer = offer_of(test::b64(key_.sign(update_, release_signing())));
  {
    auto d = UpdateDownload::create(target_);
    ASSERT_TRUE(d.ok()) << d.error();
    const std::string_view half(update_.data(), update_.size() / 2);
    ASSERT_TRUE((*d)->append(half).ok());
    ASSERT_EQ(test::leftover_temps(tmp_ / "apps"), 1);
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "apps")) {
      // The temporary file is named after the target with a leading dot and a ".tmp-" suffix; only
      // that file must hold the half written so far.
      if (e.path().filename().string().rfind(".Quelmar VPN.AppImage.tmp-", 0) == 0) {
        EXPECT_EQ(test::read_file(e.path().string()), half);
      }
    }
    // verify checks the bytes in the file: half the body fails, and the whole body passes.
    EXPECT_FALSE((*d)->verify(offer, *pk).ok());  // half a release
    ASSERT_TRUE((*d)->append(std::string_view(update_).substr(half.size())).ok());
    EXPECT_TRUE((*d)->verify(offer, *pk).ok());
  }
  // Leaving the block drops the download without installing it, which removes its file, and verify
  // alone never touched the target.
  EXPECT_EQ(test::leftover_temps(tmp_ / "apps"), 0);
  EXPECT_EQ(test::read_file(target_), "running release 0.2.2");
}

// What an interrupted install left beside the target goes at the next one;
// a download still running (its file held) and other files stay.
TEST_F(UpdateInstall, StaleDownloadsAreRemovedAtTheNextInstall) {
  const std::string dir = tmp_ / "apps";
  // One stale name has a hexadecimal suffix and one does not, and both share the target's prefix.
  // The temporary file of another target and the unrelated notes.txt must survive.
  for (const char* n : {".Quelmar VPN.AppImage.tmp-0123456789abcdef", ".Quelmar VPN.AppImage.tmp-x"})
    test::write_file(dir + "/" + n, "half a release");
  test::write_file(dir + "/.other.AppImage.tmp-0123456789abcdef", "another file's");
  test::write_file(dir + "/notes.txt", "mine");
  auto running = UpdateDownload::create(target_);
  ASSERT_TRUE(running.ok()) << running.error();
  ASSERT_TRUE((*running)->append("the other download").ok());
  // The two stale files no longer count here; the held file of the running download does.
  EXPECT_EQ(test::leftover_temps(dir), 2);  // the other file's and the running download
  auto pk = parse_minisign_public_key(key_.public_key_file());
  ASSERT_TRUE(pk.ok());
  auto s = verify_and_install_update(update_, offer_of(test::b64(key_.sign(update_, release_signing()))), *pk,
                                     target_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(test::read_file(target_), update_);
  EXPECT_EQ(test::leftover_temps(dir), 2);
  EXPECT_EQ(test::read_file(dir + "/.other.AppImage.tmp-0123456789abcdef"), "another file's");
  EXPECT_EQ(test::read_file(dir + "/notes.txt"), "mine");
  // Dropping the running download removes its file, leaving only the other target's temporary
  // file.
  running->reset();
  EXPECT_EQ(test::leftover_temps(dir), 1);
}

// Without APPIMAGE, and with an APPIMAGE that belongs to another program, there is no target. A
// directory and a missing file are refused. A link is resolved, so the target is the real path of
// the file it points to.
TEST_F(UpdateInstall, TargetOfThisProgram) {
  ProgramFile self;
  self.path = "/usr/bin/quelmar-vpn-desktop";
  auto plain = appimage_update_target(self);
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "Cannot install the update: APPIMAGE is not set, the program does not run as an AppImage");
  self.foreign_appimage = target_;
  auto foreign = appimage_update_target(self);
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error(), "Cannot install the update: the program does not run as an AppImage (APPIMAGE "
                             "names another program's AppImage, " + target_ + ")");
  // The fields in order are path, appimage and foreign_appimage, as the checks in the test below
  // read them.
  self = ProgramFile{tmp_ / "apps", true, std::nullopt};
  EXPECT_FALSE(appimage_update_target(self).ok());  // a directory
  self.path = tmp_ / "missing.AppImage";
  EXPECT_FALSE(appimage_update_target(self).ok());
  std::string link = tmp_ / "link.AppImage";
  ASSERT_EQ(::symlink(target_.c_str(), link.c_str()), 0);
  self.path = link;
  auto r = appimage_update_target(self);
  ASSERT_TRUE(r.ok()) << r.error();
  char real[PATH_MAX];
  ASSERT_NE(::realpath(target_.c_str(), real), nullptr);
  EXPECT_EQ(*r, std::string(real));
}

// Which file is this program: APPIMAGE only when this process runs from that
// AppImage's mount, else the executable itself.
TEST(ThisProgram, AppImageOnlyWhenRunningFromItsMount) {
  TempDir d;
  const std::string mount = d / ".mount_QuelmarX";
  const std::string other = d / ".mount_EditorY";
  // Folders that hold only half of an AppImage's root.
  const std::string no_entry = d / ".mount_NoEntry";
  const std::string no_apprun = d / ".mount_NoAppRun";
  for (const std::string& m : {mount, other, no_entry, no_apprun}) std::filesystem::create_directories(m + "/usr/bin");
  std::filesystem::create_directories(d / "bin");
  for (const std::string& f : {mount + "/usr/bin/quelmar-vpn-desktop", other + "/usr/bin/editor",
                               d / "bin/quelmar-vpn-desktop", no_entry + "/usr/bin/quelmar-vpn-desktop",
                               no_apprun + "/usr/bin/quelmar-vpn-desktop"})
    test::write_file(f, "#!/bin/sh\n", 0755);
  // What an AppImage's runtime mounts at the root: AppRun and the desktop entry.
  for (const std::string& m : {mount, other, no_entry}) test::write_file(m + "/AppRun", "#!/bin/sh\n", 0755);
  for (const std::string& m : {mount, other, no_apprun}) test::write_file(m + "/app.desktop", "[Desktop Entry]\n", 0644);
  // A folder above the program may hold a desktop entry too (a user's folder).
  test::write_file(d / "notes.desktop", "[Desktop Entry]\n", 0644);
  // Links used to check that APPDIR and the executable path are compared after they are resolved.
  ASSERT_EQ(::symlink(mount.c_str(), (d / "mount-link").c_str()), 0);
  ASSERT_EQ(::symlink((mount + "/usr/bin/quelmar-vpn-desktop").c_str(), (d / "bin/via-link").c_str()), 0);
  const std::string ours = d / "Quelmar.AppImage";
  const std::string theirs = d / "Editor.AppImage";
  const std::string in_mount = mount + "/usr/bin/quelmar-vpn-desktop";
  const std::string installed = d / "bin/quelmar-vpn-desktop";
  const std::optional<std::string> none;
  struct Case {
    const char* what;
    std::optional<std::string> appimage, appdir;
    std::string executable;
    std::string path;
    bool appimage_file;
  } cases[] = {
      {"no AppImage", none, none, installed, installed, false},
      {"run from its AppImage", ours, mount, in_mount, ours, true},
      {"APPDIR through a link to the mount", ours, d / "mount-link", in_mount, ours, true},
      {"APPDIR with a trailing slash", ours, mount + "/", in_mount, ours, true},
      {"the executable through a link into the mount", ours, mount, d / "bin/via-link", ours, true},
      {"inherited from another AppImage", theirs, other, installed, installed, false},
      {"another AppImage's APPIMAGE with our APPDIR", theirs, other, in_mount, in_mount, false},
      {"APPIMAGE without APPDIR", theirs, none, installed, installed, false},
      {"APPIMAGE with an empty APPDIR", theirs, std::string(), installed, installed, false},
      {"APPDIR that does not exist", theirs, d / "gone", installed, installed, false},
      {"APPDIR the root", theirs, std::string("/"), installed, installed, false},
      {"APPDIR a folder above the program, not an AppImage's root", theirs, d.path(), installed, installed, false},
      {"APPDIR a folder above the mount", ours, d.path(), in_mount, in_mount, false},
      {"an AppImage's root without its desktop entry", ours, no_entry, no_entry + "/usr/bin/quelmar-vpn-desktop",
       no_entry + "/usr/bin/quelmar-vpn-desktop", false},
      {"an AppImage's root without AppRun", ours, no_apprun, no_apprun + "/usr/bin/quelmar-vpn-desktop",
       no_apprun + "/usr/bin/quelmar-vpn-desktop", false},
      {"APPDIR a prefix of the executable's folder name", theirs, d / "bi", installed, installed, false},
      {"APPDIR the executable itself", ours, mount + "/usr/bin/quelmar-vpn-desktop",
       in_mount, in_mount, false},
      {"a relative APPIMAGE", std::string("Quelmar.AppImage"), mount, in_mount, in_mount, false},
      {"an empty APPIMAGE", std::string(), mount, in_mount, in_mount, false},
      {"an executable that cannot be resolved", ours, mount, mount + "/usr/bin/gone", mount + "/usr/bin/gone", false},
  };
  for (const auto& c : cases) {
    Env env;
    env.appimage = c.appimage;
    env.appdir = c.appdir;
    const ProgramFile f = program_file(env, c.executable);
    EXPECT_EQ(f.path, c.path) << c.what;
    EXPECT_EQ(f.appimage, c.appimage_file) << c.what;
    // Whenever APPIMAGE is set, not empty and not used, its value is reported as a foreign
    // AppImage.
    const bool foreign = !c.appimage_file && c.appimage && !c.appimage->empty();
    EXPECT_EQ(f.foreign_appimage, foreign ? c.appimage : none) << c.what;
  }
}

}  // namespace
}  // namespace qvpn::addons
