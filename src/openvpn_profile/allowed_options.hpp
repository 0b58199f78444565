// The options a profile may hand to OpenVPN, and the refusal of every other.
//
// A profile may hold only what a client connection needs; anything else is
// refused before OpenVPN starts, so an option OpenVPN adds later is refused
// until someone has read what it does. No option that names a script, a
// plugin or a program is in the table, nor one that writes a file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qvpn::openvpn_profile {

// Whether key material (ca, cert, key, tls-auth, ...) may name a file that
// OpenVPN then reads with its own rights. The desktop program's OpenVPN runs
// with the user's rights, so a file there reads nothing the user could not;
// the Windows helper's runs as LocalSystem and takes key material inline.
enum class KeyFiles { Readable, InlineOnly };

// The refusal text for a profile that holds anything the table does not
// allow or cannot be read safely, or nothing when OpenVPN may be given it.
std::optional<std::string> profile_refusal(std::string_view profile_text, KeyFiles key_files);

}  // namespace qvpn::openvpn_profile
