#pragma once

// Unicode character properties used by the request reader. The tables behind
// these functions are generated from the Unicode Character Database at build time.
namespace qvh::unicode {

bool is_grapheme_extend(char32_t cp);
// False for general categories Cc, Cf, Cs, Co, Cn, Zl, Zp and for Zs other than U+0020.
bool is_printable(char32_t cp);
bool is_white_space(char32_t cp);
const char* table_version();

}  // namespace qvh::unicode
