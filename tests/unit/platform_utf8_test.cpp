#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/utf8.hpp"

namespace qvpn {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(PlatformUtf8, RepairReplacesEachMaximalSubpart) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"ascii", "plain text\n", "plain text\n"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation", "a\x80z", "a" + R + "z"},
      {"two continuations", "\x80\xBF", R + R},
      {"overlong C0 80", "\xC0\x80", R + R},
      {"overlong C1 BF", "\xC1\xBF", R + R},
      {"overlong E0 80 80", "\xE0\x80\x80", R + R + R},
      {"overlong F0 80 80 80", "\xF0\x80\x80\x80", R + R + R + R},
      {"surrogate ED A0 80", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"F5 lead", "\xF5\x80", R + R},
      {"FF byte", "a\xFF" "b", "a" + R + "b"},
      {"truncated E2 82", "\xE2\x82", R},
      {"truncated E2 82 then ASCII", "\xE2\x82z", R + "z"},
      {"truncated F0 9F 98", "\xF0\x9F\x98", R},
      {"truncated then valid", "\xF0\x9F\xC3\xA9", R + "\xC3\xA9"},
      {"lead followed by lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
      // The example from the Unicode standard (Table 3-8).
      {"unicode table 3-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.in), c.out);
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

TEST(PlatformUtf8, TrimsUnicodeWhiteSpace) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"x", "x"},
      {" \t\r\n\v\fx y\r\n", "x y"},
      {"\xC2\x85x\xC2\xA0", "x"},                                  // U+0085, U+00A0
      {"\xE1\x9A\x80x\xE2\x80\x80\xE2\x80\x8A", "x"},               // U+1680, U+2000, U+200A
      {"\xE2\x80\xA8\xE2\x80\xA9x\xE2\x80\xAF\xE2\x81\x9F", "x"},   // U+2028, 2029, 202F, 205F
      {"\xE3\x80\x80x\xE3\x80\x80", "x"},                           // U+3000
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},   // U+200B is not White_Space
      {"\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},                           // nor is the BOM
      {"a \xC2\xA0 b", "a \xC2\xA0 b"},                             // inner space stays
      {"\xC3\xA9 ", "\xC3\xA9"},
      {" \xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(std::string(trim_unicode_ws(c.in)), c.out);
    EXPECT_EQ(is_blank(c.in), c.out.empty());
  }
  EXPECT_TRUE(is_blank(" \n\xE3\x80\x80\xC2\xA0\t"));
  EXPECT_FALSE(is_blank(" . "));
}

}  // namespace
}  // namespace qvpn
