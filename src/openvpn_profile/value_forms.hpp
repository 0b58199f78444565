// The written forms of the values OpenVPN hands on to other programs: domain
// names and network addresses. Each says whether a text is that and nothing
// more, so a value in one of these forms holds no quote, space, separator or
// other character that a command line would read as something else.
#pragma once

#include <string_view>

namespace qvpn::openvpn_profile {

// Labels of ASCII letters, digits and "-" (not first or last, at most 63
// bytes each) joined by single dots; at most 253 bytes in all.
bool is_domain_name(std::string_view text);

// Four decimal numbers from 0 to 255 joined by dots, without leading zeros.
bool is_ipv4_address(std::string_view text);

// Eight groups of one to four hexadecimal digits joined by colons, one run of
// groups shortened to "::", the last two optionally written as an IPv4
// address. No zone ("%...") and no brackets.
bool is_ipv6_address(std::string_view text);

// An IPv4 address, optionally followed by ":port", or an IPv6 address, bare
// or as "[address]:port"; a port is a decimal number from 1 to 65535.
bool is_address_with_port(std::string_view text);

}  // namespace qvpn::openvpn_profile
