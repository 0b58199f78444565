// The public key that update signatures are checked against, compiled in.
//
// >>> PLACEHOLDER <<<  This is NOT a key. Before a release, replace the value of
// kUpdatePublicKey with the release key's minisign public key (the two-line key
// file in Base64, or its key line). The matching secret key never enters this
// repository. A build with QVPN_RELEASE=ON refuses to update while this
// placeholder is in place; other builds cannot verify any update with it.
#pragma once

#include <string_view>

namespace qvpn::addons {

inline constexpr std::string_view kUpdatePublicKeyPlaceholder =
    "PLACEHOLDER-UPDATE-PUBLIC-KEY-REPLACE-BEFORE-RELEASE";

inline constexpr std::string_view kUpdatePublicKey = kUpdatePublicKeyPlaceholder;

inline bool update_key_is_placeholder() {
  return kUpdatePublicKey == kUpdatePublicKeyPlaceholder || kUpdatePublicKey.find("PLACEHOLDER") != std::string_view::npos;
}

}  // namespace qvpn::addons
