// Semantic versions (major.minor.patch, optional pre-release and build parts)
// and their precedence, for deciding whether a published release is newer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace qvpn::addons {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated pre-release identifiers
  std::vector<std::string> build;  // build metadata: ignored by comparison
};

// Strict semantic-version syntax; a single leading "v" is accepted
// ("v1.2.3"), surrounding blanks are not.
Result<SemVer> parse_semver(std::string_view text);

// <0, 0 or >0 by semantic-version precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

std::string to_string(const SemVer& v);

}  // namespace qvpn::addons
