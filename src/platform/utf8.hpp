// UTF-8 repair for text that comes from other programs: invalid sequences are
// replaced with U+FFFD (one per maximal invalid subpart, as the Unicode
// standard recommends), so a line is never dropped and never breaks the JSON
// of an event.
#pragma once

#include <string>
#include <string_view>

namespace qvpn {

bool is_valid_utf8(std::string_view bytes);
std::string to_valid_utf8(std::string_view bytes);

// Unicode White_Space trimming (not just ASCII), on valid UTF-8.
std::string_view trim_unicode_ws(std::string_view s);
bool is_blank(std::string_view s);

}  // namespace qvpn
