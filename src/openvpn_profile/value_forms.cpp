/*
 * Decides whether a text is exactly a domain name, an IPv4 address, an IPv6 address or an address
 * with an optional port. Each check splits the text on dots or colons and tests every piece with
 * small character tests. is_decimal bounds both length and value, and is_port builds on it.
 * groups_of counts the IPv6 groups on each side of a "::" and calls is_ipv4_address for a dotted
 * tail. is_address_with_port tries a bracketed IPv6 address first, then a bare IPv6 address, then
 * IPv4 with or without a port.
 */
#include "value_forms.hpp"

#include <cstddef>

namespace qvpn::openvpn_profile {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Digits only, no leading zero but for "0" itself, at most `max` in value.
bool is_decimal(std::string_view text, unsigned long max) {
  // The five-digit cap keeps the running value far from overflow before the max test. For example,
  // "007" fails on its leading zero, and "65536" passes the length test but fails value <= 65535.
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text.front() == '0')) return false;
  unsigned long value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= max;
}

// is_decimal accepts "0", so it is excluded here, leaving 1 to 65535.
bool is_port(std::string_view text) { return text != "0" && is_decimal(text, 65535); }

bool is_hex_group(std::string_view text) {
  if (text.empty() || text.size() > 4) return false;
  for (char c : text)
    if (!is_hex_digit(c)) return false;
  return true;
}

// How many of an IPv6 address's eight groups `side` (one side of a "::", or
// the whole address) writes, an IPv4 address at its end counting as two; -1
// when it is not a run of groups joined by single colons.
int groups_of(std::string_view side, bool may_end_in_ipv4) {
  // An empty side, as before a leading "::" or after a trailing one, writes no groups.
  if (side.empty()) return 0;
  int count = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = side.find(':', start);
    const std::string_view group = side.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) {
      if (may_end_in_ipv4 && group.find('.') != std::string_view::npos)
        return is_ipv4_address(group) ? count + 2 : -1;
      return is_hex_group(group) ? count + 1 : -1;
    }
    // An empty group, from a lone leading or trailing colon or from ":::", fails here.
    if (!is_hex_group(group)) return -1;
    ++count;
    start = colon + 1;
  }
}

}  // namespace

bool is_domain_name(std::string_view text) {
  if (text.empty() || text.size() > 253) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty label catches leading, doubled and trailing dots, so "example.com." is refused.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!is_letter(c) && !is_digit(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

bool is_ipv4_address(std::string_view text) {
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    const std::size_t dot = text.find('.', start);
    // Parts 0 to 2 must each be followed by a dot and part 3 must not be. "1.2.3" fails at part 2,
    // and "1.2.3.4.5" fails at part 3.
    if ((part < 3) != (dot != std::string_view::npos)) return false;
    if (!is_decimal(text.substr(start, dot == std::string_view::npos ? dot : dot - start), 255)) return false;
    // A missing dot can only pass at part 3, so the wrapped npos + 1 is never used as a start.
    start = dot + 1;
  }
  return true;
}

bool is_ipv6_address(std::string_view text) {
  const std::size_t gap = text.find("::");
  // Without "::" all eight groups must be written, or six groups plus a dotted IPv4 tail.
  if (gap == std::string_view::npos) return groups_of(text, true) == 8;
  // A second "::" fails; this also rejects ":::", whose second "::" starts one byte later.
  if (text.find("::", gap + 1) != std::string_view::npos) return false;
  // The part before "::" cannot end in a dotted address, since the gap follows it.
  const int before = groups_of(text.substr(0, gap), false);
  const int after = groups_of(text.substr(gap + 2), true);
  // "::" stands for at least one group.
  return before >= 0 && after >= 0 && before + after <= 7;
}

bool is_address_with_port(std::string_view text) {
  // The bracketed form requires a port, so "[::1]" alone fails because nothing follows the "]".
  if (!text.empty() && text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    return is_ipv6_address(text.substr(1, close - 1)) && is_port(text.substr(close + 2));
  }
  // A bare IPv6 address is taken whole; its colons cannot be told from a port separator, so
  // "::1:80" is read as an address with no port.
  if (is_ipv6_address(text)) return true;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return is_ipv4_address(text);
  return is_ipv4_address(text.substr(0, colon)) && is_port(text.substr(colon + 1));
}

}  // namespace qvpn::openvpn_profile
