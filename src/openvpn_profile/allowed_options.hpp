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

// Whose rights the OpenVPN that is given the profile has. The desktop
// program's OpenVPN runs with the user's rights: a key file it reads, and what
// the programs it runs are handed, reach nothing the user could not. The
// Windows helper's runs as LocalSystem, and so do route.exe, netsh and the
// other programs it runs to set up the adapter: there key material must be
// inline, and what reaches those programs (their environment, and the domain
// names and addresses OpenVPN writes on their command lines) only in a form
// that can mean nothing else.
enum class RunsAs { User, LocalSystem };

// The refusal text for a profile that holds anything the table does not
// allow or cannot be read safely, or nothing when OpenVPN may be given it.
std::optional<std::string> profile_refusal(std::string_view profile_text, RunsAs openvpn);

}  // namespace qvpn::openvpn_profile
