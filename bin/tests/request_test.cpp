/*
 * Checks parse_helper_request against a table of request lines, each reduced by outcome to the
 * parsed command with its fields or the exact error text. A request is either a JSON object tagged
 * by "cmd" or an array whose first element names the command. A connect request carries openvpn,
 * config, auth and log, either as members or in that order as array elements. Most errors end with
 * a 1-based line and column, and some body errors have no position. Further tests cover the
 * nesting limit, line counting, format_float's number text, strict UTF-8 checks, white-space
 * trimming and the Unicode property tables.
 */
#include "request.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unicode_tables.hpp"
#include "utf8.hpp"

namespace qvh {
namespace {

// "ok:<command>" for a request that reads, else the error's text.
std::string outcome(std::string_view text) {
  // Connect's four fields are joined with '|' in a fixed order, so one string comparison checks
  // the command and every value.
  auto r = parse_helper_request(text);
  if (auto* e = std::get_if<ParseError>(&r)) return e->text();
  const auto& req = std::get<HelperRequest>(r);
  if (auto* c = std::get_if<Connect>(&req)) {
    return "ok:connect|" + c->openvpn + "|" + c->config + "|" + c->auth + "|" + c->log;
  }
  if (std::holds_alternative<Disconnect>(req)) return "ok:disconnect";
  // Anything that is neither connect nor disconnect is reported as status here.
  return "ok:status";
}

// input is the raw request text with no trailing line feed; expected is what outcome must return
// for it.
struct Case {
  std::string input;
  std::string expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      // Envelope: accepted forms.
      {R"({"cmd":"status"})", "ok:status"},
      {R"(["status"])", "ok:status"},
      {R"(["disconnect"])", "ok:disconnect"},
      {R"({"cmd":"disconnect"})", "ok:disconnect"},
      {R"({"foo":1,"cmd":"disconnect","bar":[1,{"x":null}]})", "ok:disconnect"},
      {R"({"\u0063md":"st\u0061tus"})", "ok:status"},
      {"{ \"cmd\" : \"status\" }", "ok:status"},
      {R"({"cmd":"connect","openvpn":"o","config":"c","auth":"a","log":"l"})", "ok:connect|o|c|a|l"},
      {R"({"openvpn":"o","config":"c","cmd":"connect","auth":"a","log":"l"})", "ok:connect|o|c|a|l"},
      {R"({"openvpn":"o","config":"c","auth":"a","log":"l","cmd":"connect"})", "ok:connect|o|c|a|l"},
      {R"(["connect","o","c","a","l"])", "ok:connect|o|c|a|l"},
      {R"({"cmd":"connect","openvpn":"C:\\Program Files\\x.exe","config":"","auth":"a b","log":"\"q\""})",
       "ok:connect|C:\\Program Files\\x.exe||a b|\"q\""},
      {R"({"cmd":"connect","\u006fpenvpn":"o","config":"c","auth":"a","log":"l"})", "ok:connect|o|c|a|l"},
      {R"({"cmd":"connect","OPENVPN":1,"openvpn":"o","x":{"y":[1,2]},"config":"c","auth":"a","log":"l","x":null})",
       "ok:connect|o|c|a|l"},
      {R"({"cmd":"connect","openvpn":"\ud83d\ude00","config":"c","auth":"a","log":"l"})",
       "ok:connect|\xF0\x9F\x98\x80|c|a|l"},

      // Envelope errors.
      {R"({"cmd":"Status"})",
       "unknown variant `Status`, expected one of `connect`, `disconnect`, `status` at line 1 column 15"},
      {R"({"cmd":"stop"})", "unknown variant `stop`, expected one of `connect`, `disconnect`, `status` at line 1 column 13"},
      {R"({})", "missing field `cmd` at line 1 column 2"},
      {R"({"a":1})", "missing field `cmd` at line 1 column 7"},
      {R"([])", "missing field `cmd` at line 1 column 2"},
      {R"([ ])", "missing field `cmd` at line 1 column 3"},
      {R"({"x":{"cmd":"status"}})", "missing field `cmd` at line 1 column 22"},
      {R"({"cmd":"status","cmd":"status"})", "duplicate field `cmd` at line 1 column 21"},
      {R"({"cmd":"status","cmd" :"x"})", "duplicate field `cmd` at line 1 column 22"},
      // A repeated key is placed where the reader stopped looking, never on
      // the byte after it, whatever that byte is.
      {R"({"cmd":"status","cmd"})", "duplicate field `cmd` at line 1 column 21"},
      {"{\"cmd\":\"status\",\"cmd\" \t}", "duplicate field `cmd` at line 1 column 23"},
      {R"({"cmd":"status","cmd")", "duplicate field `cmd` at line 1 column 21"},
      {R"({"cmd":"status","cmd",)", "duplicate field `cmd` at line 1 column 21"},
      {R"({"cmd":"status","cmd"])", "duplicate field `cmd` at line 1 column 21"},
      {R"({"cmd":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":null})", "invalid type: null, expected variant identifier at line 1 column 11"},
      {R"({"cmd":{"x":1}})", "invalid type: map, expected variant identifier at line 1 column 7"},
      {R"([1])", "invalid type: integer `1`, expected variant identifier at line 1 column 2"},
      {R"("status")", "invalid type: string \"status\", expected internally tagged enum HelperRequest at line 1 column 8"},
      {R"(true)", "invalid type: boolean `true`, expected internally tagged enum HelperRequest at line 1 column 4"},
      {R"({"cmd":"bogus","x":})",
       "unknown variant `bogus`, expected one of `connect`, `disconnect`, `status` at line 1 column 14"},
      {R"({"x":,"cmd":"bogus"})", "expected value at line 1 column 6"},
      {R"(["status",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["status",1] x)", "invalid length 1, expected 0 elements in sequence"},
      {R"(["disconnect",1,2,3])", "invalid length 3, expected 0 elements in sequence"},
      {R"({"cmd":"status"} x)", "trailing characters at line 1 column 18"},
      {R"({"cmd":"status"}{"cmd":"status"})", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},

      // Syntax errors.
      {R"({"cmd":)", "EOF while parsing a value at line 1 column 7"},
      {R"({"cmd":"status")", "EOF while parsing an object at line 1 column 15"},
      {R"({"cmd":"sta)", "EOF while parsing a string at line 1 column 11"},
      {R"(["status")", "EOF while parsing a list at line 1 column 9"},
      {R"({)", "EOF while parsing an object at line 1 column 1"},
      {R"({"cmd")", "EOF while parsing an object at line 1 column 6"},
      {R"({"cmd":"status",)", "EOF while parsing a value at line 1 column 16"},
      {R"(["status",)", "EOF while parsing a value at line 1 column 10"},
      {R"([)", "EOF while parsing a list at line 1 column 1"},
      {R"({"cmd":"status","x":tr)", "EOF while parsing a value at line 1 column 22"},
      {R"({"cmd":"status","x":-)", "EOF while parsing a value at line 1 column 21"},
      {R"({"cmd":"status","x":1.)", "EOF while parsing a value at line 1 column 22"},
      {R"({"cmd":"status","x":1e)", "EOF while parsing a value at line 1 column 22"},
      {R"({"cmd":"status","x":1e+)", "EOF while parsing a value at line 1 column 23"},
      {R"({"cmd":"status","x":"a\)", "EOF while parsing a string at line 1 column 23"},
      {R"({"cmd":"status","x":"\u12)", "EOF while parsing a string at line 1 column 25"},
      {R"({"cmd":"status","x":"\ud800)", "EOF while parsing a string at line 1 column 27"},
      {R"({"cmd":"status","x":"\ud800\)", "EOF while parsing a string at line 1 column 28"},
      {R"({"cmd":"status","x":"\ud800\u)", "EOF while parsing a string at line 1 column 29"},
      {R"({"cmd" "status"})", "expected `:` at line 1 column 8"},
      {R"({"cmd":"status" "x":1})", "expected `,` or `}` at line 1 column 17"},
      {R"(["connect" "a"])", "expected `,` or `]` at line 1 column 12"},
      {R"({cmd:"status"})", "key must be a string at line 1 column 2"},
      {R"({,})", "key must be a string at line 1 column 2"},
      {R"({"cmd":"status",1:2})", "key must be a string at line 1 column 17"},
      {R"({"cmd":"status",})", "trailing comma at line 1 column 17"},
      {R"(["status",])", "trailing comma at line 1 column 11"},
      {R"({"cmd":"status","x":[1,]})", "trailing comma at line 1 column 24"},
      {R"({"cmd":"status"}})", "trailing characters at line 1 column 17"},
      {R"({"cmd":nul})", "expected ident at line 1 column 11"},
      {R"({"cmd":"status","x":?})", "expected value at line 1 column 21"},
      {R"(?)", "expected value at line 1 column 1"},
      {R"({"cmd":?})", "expected value at line 1 column 8"},
      {R"({"cmd":01})", "invalid number at line 1 column 9"},
      {R"({"cmd":-})", "invalid number at line 1 column 9"},
      {R"({"cmd":1.})", "invalid number at line 1 column 10"},
      {R"({"cmd":1e})", "invalid number at line 1 column 10"},
      {R"({"cmd":1e+})", "invalid number at line 1 column 11"},
      {R"({"cmd":1e400})", "number out of range at line 1 column 12"},
      {R"({"cmd":"status","x":-1e400})", "number out of range at line 1 column 26"},
      {"{\"cmd\":\"sta\ttus\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"cmd":"\q"})", "invalid escape at line 1 column 10"},
      {R"({"cmd":"\u12G4"})", "invalid escape at line 1 column 14"},
      {R"({"cmd":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 14"},
      {R"({"cmd":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 20"},
      {R"({"cmd":"\ud800x"})", "unexpected end of hex escape at line 1 column 15"},
      {R"({"cmd":"\ud800\x"})", "unexpected end of hex escape at line 1 column 16"},
      {R"({"cmd":"start"})", "unknown variant `start`, expected one of `connect`, `disconnect`, `status` at line 1 column 14"},
      {"{\"cmd\":\"\xC3\xA9\"}",
       "unknown variant `\xC3\xA9`, expected one of `connect`, `disconnect`, `status` at line 1 column 11"},
      {R"({"cmd":"a\"b"})", "unknown variant `a\"b`, expected one of `connect`, `disconnect`, `status` at line 1 column 13"},

      // Descriptions of unexpected values.
      {R"({"cmd":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 9"},
      {R"({"cmd":-0})", "invalid type: floating point `-0.0`, expected variant identifier at line 1 column 9"},
      {R"({"cmd":1.5})", "invalid type: floating point `1.5`, expected variant identifier at line 1 column 10"},
      {R"({"cmd":1e16})", "invalid type: floating point `1e+16`, expected variant identifier at line 1 column 11"},
      {R"({"cmd":0.00001})", "invalid type: floating point `0.00001`, expected variant identifier at line 1 column 14"},
      {R"({"cmd":true})", "invalid type: boolean `true`, expected variant identifier at line 1 column 11"},
      {R"({"cmd":false})", "invalid type: boolean `false`, expected variant identifier at line 1 column 12"},
      {R"({"cmd":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 7"},
      {R"({"cmd": {}})", "invalid type: map, expected variant identifier at line 1 column 8"},
      {R"({"cmd":18446744073709551615})",
       "invalid type: integer `18446744073709551615`, expected variant identifier at line 1 column 27"},
      {R"({"cmd":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected variant identifier at line 1 column 27"},
      {R"({"cmd":-9223372036854775808})",
       "invalid type: integer `-9223372036854775808`, expected variant identifier at line 1 column 27"},
      {R"({"cmd":-9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e+18`, expected variant identifier at line 1 column 27"},
      {R"({"cmd":1e-400})", "invalid type: floating point `0.0`, expected variant identifier at line 1 column 13"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected internally tagged enum HelperRequest at line 1 column 3"},
      {R"(null)", "invalid type: null, expected internally tagged enum HelperRequest at line 1 column 4"},
      {R"(false)", "invalid type: boolean `false`, expected internally tagged enum HelperRequest at line 1 column 5"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum HelperRequest at line 1 column 1"},
      {R"(7 x)", "invalid type: integer `7`, expected internally tagged enum HelperRequest at line 1 column 1"},
      {R"("a\"b\\c")",
       "invalid type: string \"a\\\"b\\\\c\", expected internally tagged enum HelperRequest at line 1 column 9"},
      {R"("\u00a0")", "invalid type: string \"\\u{a0}\", expected internally tagged enum HelperRequest at line 1 column 8"},
      {R"("\u0000\t\r\n\u0001\u007f")",
       "invalid type: string \"\\0\\t\\r\\n\\u{1}\\u{7f}\", expected internally tagged enum HelperRequest at line 1 column 26"},
      {R"("e\u0301'")",
       "invalid type: string \"e\\u{301}'\", expected internally tagged enum HelperRequest at line 1 column 10"},
      {"\"\xC3\xA9 \"", "invalid type: string \"\xC3\xA9 \", expected internally tagged enum HelperRequest at line 1 column 5"},
      {R"("\u2028\ue000\u200b")",
       "invalid type: string \"\\u{2028}\\u{e000}\\u{200b}\", expected internally tagged enum HelperRequest at line 1 column 20"},

      // Connect body.
      {R"({"cmd":"connect"})", "missing field `openvpn`"},
      {R"({"cmd":"connect","openvpn":"o","config":"c"})", "missing field `auth`"},
      {R"({"cmd":"connect","OPENVPN":"o","CONFIG":"c","AUTH":"a","LOG":"l"})", "missing field `openvpn`"},
      {R"({"cmd":"connect","openvpn":"o","openvpn":"o","config":"c","auth":"a","log":"l"})",
       "duplicate field `openvpn`"},
      {R"({"cmd":"connect","openvpn":"o","config":"c","auth":"a","auth":5,"log":"l"})", "duplicate field `auth`"},
      {R"({"cmd":"connect","openvpn":"o","config":"c","auth":"a","log":null})", "invalid type: null, expected a string"},
      {R"({"cmd":"connect","openvpn":"o","config":{},"auth":"a","log":"l"})", "invalid type: map, expected a string"},
      {R"({"cmd":"connect","openvpn":[],"config":{},"auth":"a","log":"l"})", "invalid type: sequence, expected a string"},
      {R"({"cmd":"connect","openvpn":2.5e-8})", "invalid type: floating point `2.5e-8`, expected a string"},
      {R"({"cmd":"connect","openvpn":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"cmd":"connect","openvpn":"o","config":"c","auth":"a","log":"l"} x)",
       "trailing characters at line 1 column 67"},
      {R"({"cmd":"connect","openvpn":"o"} x)", "missing field `config`"},
      {R"(["connect"])", "invalid length 0, expected struct variant HelperRequest::Connect with 4 elements"},
      {R"(["connect","o","c","a"])", "invalid length 3, expected struct variant HelperRequest::Connect with 4 elements"},
      {R"(["connect","o","c","a","l",null])", "invalid length 5, expected 4 elements in sequence"},
      {R"(["connect","o","c","a","l",1,2])", "invalid length 6, expected 4 elements in sequence"},
      {R"(["connect",7])", "invalid type: integer `7`, expected a string"},
      {R"(["connect","o",-7])", "invalid type: integer `-7`, expected a string"},
  };
  // Integers that fit in 64 bits, signed or unsigned, are described as integers and anything wider
  // as floating point, so 18446744073709551616 becomes 1.8446744073709552e+19. -0 and 1e-400 are
  // described as the floats -0.0 and 0.0, while 1e400 is rejected as out of range at its last
  // digit.
  return table;
}

// A position names the last byte read when the fault was found. In {"cmd":"Status"}, column 15 is
// the value's closing quote. In {} it is column 2, the closing brace where the missing cmd is
// noticed, and empty input gives column 0. A fault found early wins over later bad syntax, so
// {"cmd":"bogus","x":} reports the unknown command at column 14.
TEST(RequestReader, TableOfRequestsAndOutcomes) {
  // Connect body errors and array length errors carry no position and come before any
  // trailing-character check. So ["status",1] x and an incomplete connect followed by x report the
  // body fault, while a complete request followed by x reports the trailing characters.
  for (const auto& c : cases()) {
    EXPECT_EQ(outcome(c.input), c.expected) << "request: " << c.input;
  }
}

// Builds a status request whose member x holds levels-1 nested arrays or {"y":...} objects around
// a 0; levels 3 with arrays gives {"cmd":"status","x":[[0]]}.
std::string nested(int levels, bool arrays) {
  // The request object is the first level; the rest nests inside member "x".
  std::string open = R"({"cmd":"status","x":)";
  std::string close = "}";
  for (int i = 1; i < levels; ++i) {
    open += arrays ? "[" : "{\"y\":";
    // Closers are prepended so they come out in the reverse order of the openers.
    close = (arrays ? "]" : "}") + close;
  }
  return open + "0" + close;
}

TEST(RequestReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  // 127 levels in all, the request object itself included, is the deepest that still parses, for
  // arrays and objects alike.
  EXPECT_EQ(outcome(nested(127, true)), "ok:status");
  EXPECT_EQ(outcome(nested(127, false)), "ok:status");
  const std::string too_deep = nested(128, true);
  // The 128th opening bracket sits right after the 127 characters before it.
  const std::size_t bracket = std::string(R"({"cmd":"status","x":)").size() + 126 + 1;
  EXPECT_EQ(outcome(too_deep), "recursion limit exceeded at line 1 column " + std::to_string(bracket));
  // The request's own array counts as the first level too.
  const std::string seq = "[\"status\"," + std::string(127, '[') + std::string(127, ']') + "]";
  // ["status", is 10 bytes, so the 127th inner bracket, at column 137, is the 128th level and the
  // first one refused.
  EXPECT_EQ(outcome(seq), "recursion limit exceeded at line 1 column " + std::to_string(10 + 127));
  const std::string seq_ok = "[\"status\"," + std::string(126, '[') + std::string(126, ']') + "]";
  // One level shallower parses through, so the failure becomes the extra-element length error
  // instead of the depth error.
  EXPECT_EQ(outcome(seq_ok), "invalid length 1, expected 0 elements in sequence");
}

TEST(RequestReader, PositionsCountLinesWhenTheTextHoldsLineFeeds) {
  EXPECT_EQ(outcome("{\n\"cmd\":\n?}"), "expected value at line 3 column 1");
  EXPECT_EQ(outcome("{\"cmd\":\"status\"}\n\n x"), "trailing characters at line 3 column 2");
}

TEST(FloatText, ShortestRoundTripWithTheMessagesNotation) {
  const std::vector<std::pair<double, std::string>> table = {
      {1.0, "1.0"},       {15.0, "15.0"},       {100.0, "100.0"},    {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},    {1.5e300, "1.5e+300"}, {1e-6, "1e-6"},      {2.5e-8, "2.5e-8"},
      {5e-324, "5e-324"}, {1.5, "1.5"},         {123.456, "123.456"}, {0.5, "0.5"},
      {0.001, "0.001"},   {0.00001, "0.00001"}, {-0.0, "-0.0"},      {0.0, "0.0"},
      {-2.5, "-2.5"},     {0.1, "0.1"},         {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345678.0, "1.2345678901234568e+17"}};
  for (const auto& [value, text] : table) EXPECT_EQ(format_float(value), text);
}

TEST(Utf8, ValidationFollowsTheStrictRules) {
  // Well-formed multi-byte characters mixed with ASCII are accepted.
  EXPECT_TRUE(utf8::is_valid("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  // Each rejected string breaks strict UTF-8 on its own, so one bad or cut-off sequence makes the
  // whole text invalid.
  for (const char* bad : {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "\xC3", "\x80",
                          "\xF0\x9F\x98"}) {
    EXPECT_FALSE(utf8::is_valid(bad)) << bad;
  }
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  // Only the two ends are trimmed, and tab, carriage return and line feed all count as white
  // space.
  EXPECT_EQ(utf8::trim_white_space(" \t{\"a\"}\r\n"), "{\"a\"}");
  // Multi-byte white-space characters are removed from both ends too, each as a whole character,
  // leaving no stray bytes.
  EXPECT_EQ(utf8::trim_white_space("\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9\xC2\x85"), "x");
  EXPECT_EQ(utf8::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // U+200B is not White_Space
  // Text made only of white space trims to an empty string.
  EXPECT_EQ(utf8::trim_white_space("   "), "");
}

TEST(UnicodeTables, AreGeneratedFromTheCharacterDatabase) {
  EXPECT_TRUE(unicode::is_grapheme_extend(0x301));
  EXPECT_FALSE(unicode::is_grapheme_extend('e'));
  EXPECT_TRUE(unicode::is_printable(' '));
  EXPECT_FALSE(unicode::is_printable(0xA0));
  EXPECT_FALSE(unicode::is_printable(0x378));  // unassigned
  EXPECT_TRUE(unicode::is_printable(0x4E00));
  EXPECT_FALSE(unicode::is_printable(0xE000));
  // is_white_space agrees with trim_white_space: U+3000 counts as white space and U+200B does not.
  EXPECT_TRUE(unicode::is_white_space(0x3000));
  EXPECT_FALSE(unicode::is_white_space(0x200B));
}

}  // namespace
}  // namespace qvh
