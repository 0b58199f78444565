#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qvh::utf8 {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid(std::string_view bytes);

// Decodes the code point that starts at `pos` of valid UTF-8 text and advances `pos`.
char32_t decode(std::string_view text, std::size_t& pos);

void append(std::string& out, char32_t cp);

// Removes leading and trailing characters with the White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace qvh::utf8
