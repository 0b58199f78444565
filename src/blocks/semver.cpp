/*
 * Parses and compares semantic versions. parse_semver drops one leading 'v', splits off the build
 * metadata after the first '+', then the pre-release after the first '-', and reads what is left
 * as major.minor.patch. compare_semver orders by the three numbers and then by the pre-release
 * identifiers, ignoring build metadata. to_string writes the version back without the 'v'.
 */
#include "blocks/semver.hpp"

#include <limits>

namespace qvpn::addons {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// The check before each step keeps v*10+d within uint64: "18446744073709551615" parses,
// "18446744073709551616" fails as too large.
Result<std::uint64_t> parse_number(std::string_view s, std::string_view whole) {
  if (!is_digits(s)) return Err("invalid version \"" + std::string(whole) + "\"");
  if (s.size() > 1 && s[0] == '0') return Err("invalid version \"" + std::string(whole) + "\": leading zero");
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
      return Err("invalid version \"" + std::string(whole) + "\": number too large");
    v = v * 10 + d;
  }
  return v;
}

// numeric_rules is set only for pre-release identifiers, where a numeric one such as "01" is
// refused; build identifiers may keep leading zeros.
Result<std::vector<std::string>> parse_idents(std::string_view s, std::string_view whole, bool numeric_rules) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = s.find('.', start);
    std::string_view id = s.substr(start, end == std::string_view::npos ? end : end - start);
    if (id.empty()) return Err("invalid version \"" + std::string(whole) + "\": empty identifier");
    for (char c : id)
      if (!is_ident_char(c)) return Err("invalid version \"" + std::string(whole) + "\"");
    if (numeric_rules && is_digits(id) && id.size() > 1 && id[0] == '0')
      return Err("invalid version \"" + std::string(whole) + "\": leading zero");
    out.emplace_back(id);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

int compare_ident(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // Digit strings of equal length compare as text in the same order as their numbers.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an) return -1;  // numeric identifiers sort before alphanumeric ones
  if (bn) return 1;
  // Other identifiers compare byte by byte in ASCII order, so "Beta" sorts before "alpha".
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  SemVer v;
  // The build part is split off first because '-' may appear inside it: "1.2.3-rc.1+b-7" gives
  // build {"b-7"} and pre-release {"rc","1"}.
  std::size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    auto b = parse_idents(s.substr(plus + 1), text, false);
    if (!b) return Err(b.error());
    v.build = std::move(*b);
    s = s.substr(0, plus);
  }
  std::size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    auto p = parse_idents(s.substr(dash + 1), text, true);
    if (!p) return Err(p.error());
    v.pre = std::move(*p);
    s = s.substr(0, dash);
  }
  std::size_t d1 = s.find('.');
  std::size_t d2 = d1 == std::string_view::npos ? d1 : s.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos)
    return Err("invalid version \"" + std::string(text) + "\": expected major.minor.patch");
  auto ma = parse_number(s.substr(0, d1), text);
  auto mi = parse_number(s.substr(d1 + 1, d2 - d1 - 1), text);
  auto pa = parse_number(s.substr(d2 + 1), text);
  if (!ma) return Err(ma.error());
  if (!mi) return Err(mi.error());
  if (!pa) return Err(pa.error());
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release is newer than any of its pre-releases.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  // Pre-releases compare identifier by identifier; when one list is a prefix of the other, the
  // longer one is newer, so 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta.
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_ident(a.pre[i], b.pre[i]); c != 0) return c;
  if (a.pre.size() == b.pre.size()) return 0;
  return a.pre.size() < b.pre.size() ? -1 : 1;
}

std::string to_string(const SemVer& v) {
  std::string s = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  for (std::size_t i = 0; i < v.pre.size(); ++i) s += (i == 0 ? "-" : ".") + v.pre[i];
  // Build identifiers are written back even though comparison ignores them, so two versions that
  // compare equal can print differently.
  for (std::size_t i = 0; i < v.build.size(); ++i) s += (i == 0 ? "+" : ".") + v.build[i];
  return s;
}

}  // namespace qvpn::addons
