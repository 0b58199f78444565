/*
 * Turns a client's JSON request text into a HelperRequest for connect, disconnect or status, and
 * builds error texts that say what was wrong and where. Reader walks the bytes with one cursor;
 * each step returns false on its first error after storing it in err_, which read_request moves
 * out, so nothing after a failure is read. A request is either an object with a `cmd` member or a
 * sequence whose first element is the command. Only the members the keep function accepts are
 * stored; read_connect_body then checks the connect fields, and describe_value, format_float and
 * quote_string word the values that type errors name.
 */
#include "request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>
#include <utility>

#include "unicode_tables.hpp"
#include "utf8.hpp"

namespace qvh {

namespace {

// depth_ starts at this value, and each array or object entered takes one off it. Reaching zero
// fails, so at most 127 levels nest, with the request's own brace or bracket counting as one.
constexpr int kNestingBudget = 128;

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";
constexpr const char* kMissingCmd = "missing field `cmd`";

// The kind of value an error says was expected; invalid_type puts it after "expected".
constexpr const char* kExpectingRequest = "internally tagged enum HelperRequest";
constexpr const char* kExpectingVariant = "variant identifier";
constexpr const char* kExpectingString = "a string";
constexpr const char* kExpectingConnectSeq =
    "struct variant HelperRequest::Connect with 4 elements";

enum class Command { Connect, Disconnect, Status };

// Built inside `found`, which a long string's description leaves room in.
std::string invalid_type(std::string found, const char* expected) {
  // With found = "integer `5`" and kExpectingString this gives "invalid type: integer `5`,
  // expected a string". Inserting into the argument reuses the spare room that describe_value
  // reserves for a long string.
  found.insert(0, "invalid type: ");
  found.append(", expected ").append(expected);
  return found;
}

std::string unknown_variant(const std::string& name) {
  return "unknown variant `" + name + "`, expected one of `connect`, `disconnect`, `status`";
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decimal exponent of the first significant digit of a JSON number text,
// saturated; used only to tell overflow from underflow.
long long magnitude_estimate(std::string_view t) {
  // Zeros before the first nonzero digit don't count, and each counter stops growing at a billion
  // so no sum can overflow.
  std::size_t i = (t.size() > 0 && t[0] == '-') ? 1 : 0;
  long long int_digits = 0;
  long long leading_fraction_zeros = 0;
  bool seen_nonzero = false;
  for (; i < t.size() && is_digit(static_cast<unsigned char>(t[i])); ++i) {
    if (t[i] != '0') seen_nonzero = true;
    if (seen_nonzero && int_digits < 1000000000) ++int_digits;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && is_digit(static_cast<unsigned char>(t[i])); ++i) {
      if (!seen_nonzero) {
        if (t[i] == '0') {
          if (leading_fraction_zeros < 1000000000) ++leading_fraction_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    }
  }
  long long exp = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1000000000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // For "12e400", two integer digits give 1, and adding 400 makes 401. For "0.0012e-400", two
  // zeros after the point give -3, and subtracting 400 makes -403. parse_number only asks whether
  // the result is below zero.
  long long mag = int_digits > 0 ? int_digits - 1 : -(leading_fraction_zeros + 1);
  return mag + exp;
}

// One pass over one request. s_ is the text, i_ the next byte to look at, depth_ the nesting still
// allowed, and err_ the first error, set by fail_taken or fail_peek.
class Reader {
 public:
  Reader(std::string_view text, KeepMember keep) : s_(text), keep_(keep) {}

  // Once per reader: the error is moved out, since a long request's message
  // can be a few times the request's size.
  ParseResult<HelperRequest> read_request();

 private:
  // Byte access.
  bool at_end() const { return i_ >= s_.size(); }
  unsigned char cur() const { return static_cast<unsigned char>(s_[i_]); }
  bool peek(unsigned char& c) const {
    if (at_end()) return false;
    c = cur();
    return true;
  }
  // Leaves i_ on the first byte that is not a space, tab, line feed or carriage return, and hands
  // that byte back in c without taking it. Returns false if the text ends first.
  bool parse_whitespace(unsigned char& c) {
    while (!at_end()) {
      c = cur();
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        return true;
      }
    }
    return false;
  }
  void skip_whitespace() {
    unsigned char c;
    parse_whitespace(c);
  }

  // Errors.
  ParseError at(std::size_t index, std::string message) const {
    ParseError e;
    e.message = std::move(message);
    std::size_t start_of_line = 0;
    std::size_t lines = 1;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++lines;
        start_of_line = k + 1;
      }
    }
    e.line = lines;
    e.column = index - start_of_line;
    return e;
  }
  bool fail_taken(std::string message) {
    err_ = at(i_, std::move(message));
    return false;
  }
  // For a byte that was looked at but not taken. The index is clamped, so an error at the end of
  // the text points at its last byte.
  bool fail_peek(std::string message) {
    err_ = at(std::min(s_.size(), i_ + 1), std::move(message));
    return false;
  }

  bool enter_level() {
    if (--depth_ == 0) return fail_peek(kRecursionLimit);
    return true;
  }
  // Not called when a read fails; the reader stops at its first error, so the count is never
  // needed again.
  void leave_level() { ++depth_; }

  bool parse_ident(const char* rest);
  bool parse_number(bool positive, JsonValue& out);
  bool parse_string(std::string& out);
  bool parse_escape(std::string& out);
  bool decode_hex_escape(unsigned& value);
  bool parse_unicode_escape(std::string& out);
  bool parse_value(JsonValue& out);
  bool skip_value();
  template <class Element>
  bool parse_array_rest(bool first, Element&& element);
  enum class MemberStep { Key, End, Failed };
  MemberStep next_member(bool& first);
  bool skip_object_members();
  bool parse_object_colon();
  bool read_command_name(Command& out);
  bool read_request_object(Command& cmd, RequestContent& content);
  bool read_request_sequence(Command& cmd, RequestContent& content);

  std::string_view s_;
  KeepMember keep_;
  std::size_t i_ = 0;
  int depth_ = kNestingBudget;
  ParseError err_;

};

// parse_value has already taken the first letter, and the rest must follow byte for byte. "nul" at
// the end of the text is an EOF error, and "nulx" fails at the x.
bool Reader::parse_ident(const char* rest) {
  for (const char* p = rest; *p; ++p) {
    if (at_end()) return fail_taken(kEofValue);
    const unsigned char c = cur();
    ++i_;
    if (c != static_cast<unsigned char>(*p)) return fail_taken(kExpectedIdent);
  }
  return true;
}

// Integers with no point or exponent stay exact: non-negative ones as Unsigned up to
// 18446744073709551615, negative ones as Signed down to INT64_MIN. Everything else is read as a
// double, including integers past those bounds.
bool Reader::parse_number(bool positive, JsonValue& out) {
  // The sign, if any, has been taken.
  const std::size_t start = positive ? i_ : i_ - 1;
  if (at_end()) return fail_taken(kEofValue);
  const unsigned char first = cur();
  ++i_;
  unsigned char c;
  // A leading zero may not be followed by another digit, so "01" fails at the 1.
  if (first == '0') {
    if (peek(c) && is_digit(c)) return fail_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (peek(c) && is_digit(c)) ++i_;
  } else {
    return fail_taken(kInvalidNumber);
  }
  const std::size_t int_end = i_;
  bool is_float = false;
  if (peek(c) && c == '.') {
    ++i_;
    if (!peek(c)) return fail_peek(kEofValue);
    if (!is_digit(c)) return fail_peek(kInvalidNumber);
    while (peek(c) && is_digit(c)) ++i_;
    is_float = true;
  }
  if (peek(c) && (c == 'e' || c == 'E')) {
    ++i_;
    // The exponent's sign is optional, but a digit must follow it: "1e+" is an EOF error and "1ex"
    // an invalid number.
    if (peek(c) && (c == '+' || c == '-')) ++i_;
    if (at_end()) return fail_taken(kEofValue);
    c = cur();
    ++i_;
    if (!is_digit(c)) return fail_taken(kInvalidNumber);
    while (peek(c) && is_digit(c)) ++i_;
    is_float = true;
  }
  const std::string_view text = s_.substr(start, i_ - start);
  if (!is_float) {
    const std::string_view digits = s_.substr(positive ? start : start + 1, int_end - (positive ? start : start + 1));
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (char d : digits) {
      const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // Stops before magnitude * 10 + digit would pass UINT64_MAX; an overflowing integer then
      // falls through to the double reading.
      if (magnitude > (UINT64_MAX - digit) / 10) {
        overflow = true;
        break;
      }
      magnitude = magnitude * 10 + digit;
    }
    if (!overflow) {
      if (positive) {
        out.kind = JsonValue::Kind::Unsigned;
        out.unsigned_value = magnitude;
        return true;
      }
      // "-0" has no signed integer form that keeps its sign, so it becomes the float -0.0.
      if (magnitude == 0) {
        out.kind = JsonValue::Kind::Float;
        out.float_value = -0.0;
        return true;
      }
      if (magnitude <= (std::uint64_t{1} << 63)) {
        out.kind = JsonValue::Kind::Signed;
        // 2^63 cannot be negated as an int64_t, so "-9223372036854775808" is set to INT64_MIN
        // directly. "-9223372036854775809" goes on to the double reading.
        out.signed_value = magnitude == (std::uint64_t{1} << 63)
                               ? INT64_MIN
                               : -static_cast<std::int64_t>(magnitude);
        return true;
      }
    }
  }
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports out of range both for values too large and too small. magnitude_estimate
  // tells the two apart, so "1e400" is refused, while "1e-400" reads as 0.0 and "-1e-400" as -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    if (magnitude_estimate(text) >= 0) return fail_taken(kNumberOutOfRange);
    value = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || std::isinf(value)) {
    return fail_taken(kNumberOutOfRange);
  }
  out.kind = JsonValue::Kind::Float;
  out.float_value = value;
  return true;
}

// With fewer than four bytes left, the cursor moves to the end so the EOF error points there.
// Otherwise all four bytes are taken before a bad digit is reported, which places the error after
// the fourth.
bool Reader::decode_hex_escape(unsigned& value) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail_taken(kEofString);
  }
  unsigned v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_value(static_cast<unsigned char>(s_[i_ + k]));
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
  }
  i_ += 4;
  if (!ok) return fail_taken(kInvalidEscape);
  value = v;
  return true;
}

bool Reader::parse_unicode_escape(std::string& out) {
  unsigned n;
  if (!decode_hex_escape(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail_taken(kLoneLeadingSurrogate);
  if (n < 0xD800 || n > 0xDBFF) {
    utf8::append(out, n);
    return true;
  }
  if (at_end()) return fail_taken(kEofString);
  // The byte that is not a backslash is taken first, so the error points at it.
  if (cur() != '\\') {
    ++i_;
    return fail_taken(kUnexpectedEndOfHexEscape);
  }
  ++i_;
  if (at_end()) return fail_taken(kEofString);
  if (cur() != 'u') {
    ++i_;
    return fail_taken(kUnexpectedEndOfHexEscape);
  }
  ++i_;
  unsigned n2;
  if (!decode_hex_escape(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail_taken(kLoneLeadingSurrogate);
  utf8::append(out, (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return true;
}

bool Reader::parse_escape(std::string& out) {
  if (at_end()) return fail_taken(kEofString);
  const unsigned char c = cur();
  ++i_;
  switch (c) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': return parse_unicode_escape(out);
    default: return fail_taken(kInvalidEscape);
  }
}

bool Reader::parse_string(std::string& out) {
  // The opening quote has been taken.
  for (;;) {
    // Copies each run of plain bytes in one append, with bytes from 0x80 up copied unchanged. A
    // run stops at a quote, a backslash, or a control byte below 0x20, which JSON requires to be
    // escaped.
    std::size_t run = i_;
    while (run < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    out.append(s_.data() + i_, run - i_);
    i_ = run;
    if (at_end()) return fail_taken(kEofString);
    const unsigned char c = cur();
    ++i_;
    if (c == '"') return true;
    if (c == '\\') {
      if (!parse_escape(out)) return false;
      continue;
    }
    return fail_taken(kControlCharacter);
  }
}

bool Reader::parse_object_colon() {
  unsigned char c;
  if (!parse_whitespace(c)) return fail_peek(kEofObject);
  if (c != ':') return fail_peek(kExpectedColon);
  ++i_;
  return true;
}

// Reads the elements up to the closing bracket; `element` reads each one.
template <class Element>
bool Reader::parse_array_rest(bool first, Element&& element) {
  // `first` true means no element has been read yet, so the next byte may not be a comma.
  // read_request_sequence passes false because it has already read the command name as the first
  // element. "[1,]" fails with trailing comma at the bracket.
  for (;;) {
    unsigned char c;
    if (!parse_whitespace(c)) return fail_peek(kEofList);
    if (c == ']') break;
    if (c == ',' && !first) {
      ++i_;
      if (!parse_whitespace(c)) return fail_peek(kEofValue);
    } else if (first) {
      first = false;
    } else {
      return fail_peek(kExpectedListCommaOrEnd);
    }
    if (c == ']') return fail_peek(kTrailingComma);
    if (!element()) return false;
  }
  ++i_;  // the closing bracket
  return true;
}

// Reads a value for its syntax alone; nothing of it is kept.
bool Reader::skip_value() {
  // parse_value reads the contents of arrays and objects through skip_value, so they keep only
  // their kind. A scalar is parsed in full and then dropped.
  JsonValue scratch;
  return parse_value(scratch);
}

// Between the members of an object: steps over white space and the comma and
// takes the opening quote of the next key. Shared by every object reader so
// that their error texts and positions cannot drift apart.
Reader::MemberStep Reader::next_member(bool& first) {
  // Returns Key with the opening quote taken, End with the closing brace not yet taken, or Failed
  // with err_ set. `first` is cleared once a member begins; after that, every member must be
  // preceded by a comma.
  auto failed = [this](std::string message) {
    fail_peek(std::move(message));
    return MemberStep::Failed;
  };
  unsigned char c;
  if (!parse_whitespace(c)) return failed(kEofObject);
  if (c == '}') return MemberStep::End;
  if (c == ',' && !first) {
    ++i_;
    if (!parse_whitespace(c)) return failed(kEofValue);
  } else if (first) {
    first = false;
  } else {
    return failed(kExpectedObjectCommaOrEnd);
  }
  if (c == '}') return failed(kTrailingComma);
  if (c != '"') return failed(kKeyMustBeString);
  ++i_;
  return MemberStep::Key;
}

bool Reader::skip_object_members() {
  bool first = true;
  std::string key;
  for (;;) {
    MemberStep step = next_member(first);
    if (step == MemberStep::Failed) return false;
    if (step == MemberStep::End) break;
    key.clear();
    if (!parse_string(key)) return false;
    if (!parse_object_colon()) return false;
    if (!skip_value()) return false;
  }
  ++i_;  // the closing brace
  return true;
}

bool Reader::parse_value(JsonValue& out) {
  unsigned char c;
  // Chooses by the first non-space byte. Arrays and objects take one level of the nesting budget
  // while they are read.
  if (!parse_whitespace(c)) return fail_peek(kEofValue);
  switch (c) {
    case 'n':
      ++i_;
      if (!parse_ident("ull")) return false;
      out.kind = JsonValue::Kind::Null;
      return true;
    case 't':
      ++i_;
      if (!parse_ident("rue")) return false;
      out.kind = JsonValue::Kind::Bool;
      out.boolean = true;
      return true;
    case 'f':
      ++i_;
      if (!parse_ident("alse")) return false;
      out.kind = JsonValue::Kind::Bool;
      out.boolean = false;
      return true;
    case '-':
      ++i_;
      return parse_number(false, out);
    case '"':
      ++i_;
      out.kind = JsonValue::Kind::String;
      return parse_string(out.string);
    case '[':
      if (!enter_level()) return false;
      ++i_;
      out.kind = JsonValue::Kind::Array;
      if (!parse_array_rest(true, [this] { return skip_value(); })) return false;
      leave_level();
      return true;
    case '{':
      if (!enter_level()) return false;
      ++i_;
      out.kind = JsonValue::Kind::Object;
      if (!skip_object_members()) return false;
      leave_level();
      return true;
    default:
      if (is_digit(c)) return parse_number(true, out);
      return fail_peek(kExpectedValue);
  }
}

bool Reader::read_command_name(Command& out) {
  unsigned char c;
  // The cmd value must be a string naming one of the three commands. An unknown name such as
  // "stop" fails at its closing quote, with the list of known names.
  if (!parse_whitespace(c)) return fail_peek(kEofValue);
  if (c == '"') {
    ++i_;
    std::string name;
    if (!parse_string(name)) return false;
    if (name == "connect") {
      out = Command::Connect;
    } else if (name == "disconnect") {
      out = Command::Disconnect;
    } else if (name == "status") {
      out = Command::Status;
    } else {
      return fail_taken(unknown_variant(name));
    }
    return true;
  }
  // Anything else is the wrong kind. Arrays and objects are not read.
  std::string found;
  if (c == '[') {
    found = "sequence";
  } else if (c == '{') {
    found = "map";
  } else {
    // A scalar is parsed so that the error can name it: 5 gives "invalid type: integer `5`,
    // expected variant identifier".
    JsonValue v;
    if (!parse_value(v)) return false;
    found = describe_value(v);
  }
  return fail_taken(invalid_type(found, kExpectingVariant));
}

bool Reader::read_request_object(Command& cmd, RequestContent& content) {
  // The opening brace has been taken.
  content.shape = RequestContent::Shape::Object;
  // `cmd` may come anywhere among the members. Members that keep_ accepts are stored with their
  // values for read_connect_body; the others are read for syntax and dropped. A missing cmd is
  // known only once the closing brace is reached.
  bool have_cmd = false;
  bool first = true;
  std::string key;
  for (;;) {
    MemberStep step = next_member(first);
    if (step == MemberStep::Failed) return false;
    if (step == MemberStep::End) break;
    key.clear();
    if (!parse_string(key)) return false;
    if (key == "cmd") {
      if (have_cmd) {
        // Placed at the key's closing quote, or at the end of the white
        // space after it: the reader has looked no further.
        skip_whitespace();
        return fail_taken("duplicate field `cmd`");
      }
      if (!parse_object_colon()) return false;
      if (!read_command_name(cmd)) return false;
      have_cmd = true;
    } else if (keep_(key, content.members)) {
      JsonMember member;
      member.key = std::move(key);
      if (!parse_object_colon()) return false;
      if (!parse_value(member.value)) return false;
      content.members.push_back(std::move(member));
    } else {
      if (!parse_object_colon()) return false;
      if (!skip_value()) return false;
    }
  }
  ++i_;  // the closing brace
  // Placed at the closing brace, which has been taken.
  if (!have_cmd) return fail_taken(kMissingCmd);
  return true;
}

bool Reader::read_request_sequence(Command& cmd, RequestContent& content) {
  // The opening bracket has been taken.
  content.shape = RequestContent::Shape::Sequence;
  // The form is ["connect", a, b, c, d], and an empty sequence has no command. Every element after
  // the command is counted, but at most four are stored, so the length error can give the true
  // count without holding a long sequence.
  unsigned char c;
  if (!parse_whitespace(c)) return fail_peek(kEofList);
  if (c == ']') {
    ++i_;
    return fail_taken(kMissingCmd);
  }
  if (!read_command_name(cmd)) return false;
  return parse_array_rest(false, [this, &content] {
    JsonValue element;
    if (!parse_value(element)) return false;
    if (content.elements.size() < 4) content.elements.push_back(std::move(element));
    ++content.element_count;
    return true;
  });
}

ParseResult<HelperRequest> Reader::read_request() {
  // Starts at Status only to have a value. The object path fails when there is no cmd, so every
  // path that reaches the switch below has set it.
  Command cmd = Command::Status;
  RequestContent content;
  unsigned char c;
  bool ok;
  if (!parse_whitespace(c)) {
    fail_peek(kEofValue);
    return std::move(err_);
  }
  // Only an object or a sequence is a request. Any other value is parsed so the error can name it,
  // for example "invalid type: null, expected internally tagged enum HelperRequest".
  if (c == '{' || c == '[') {
    if (!enter_level()) return std::move(err_);
    ++i_;
    const bool object = c == '{';
    ok = object ? read_request_object(cmd, content) : read_request_sequence(cmd, content);
    if (!ok) return std::move(err_);
    leave_level();
  } else {
    JsonValue v;
    if (!parse_value(v)) return std::move(err_);
    fail_taken(invalid_type(describe_value(v), kExpectingRequest));
    return std::move(err_);
  }

  HelperRequest request;
  switch (cmd) {
    case Command::Connect: {
      auto body = read_connect_body(std::move(content));
      if (auto* e = std::get_if<ParseError>(&body)) return *e;
      request = std::move(std::get<Connect>(body));
      break;
    }
    case Command::Disconnect:
    case Command::Status:
      // Disconnect and status take no arguments: ["status"] passes, and ["status", 1] fails with
      // "invalid length 1, expected 0 elements in sequence". Members kept from an object form are
      // not looked at.
      if (content.shape == RequestContent::Shape::Sequence && content.element_count != 0) {
        return ParseError{"invalid length " + std::to_string(content.element_count) +
                              ", expected 0 elements in sequence",
                          0, 0};
      }
      if (cmd == Command::Disconnect) {
        request = Disconnect{};
      } else {
        request = Status{};
      }
      break;
  }
  // Anything but white space after the request is refused, but the body errors above are returned
  // first.
  if (parse_whitespace(c)) {
    fail_peek(kTrailingCharacters);
    return std::move(err_);
  }
  return request;
}

}  // namespace

std::string ParseError::where() const {
  if (line == 0) return {};
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string ParseError::text() const {
  const std::string position = where();
  std::string out;
  out.reserve(message.size() + position.size());
  out.append(message).append(position);
  return out;
}

ParseResult<HelperRequest> parse_helper_request(std::string_view text) {
  Reader reader(text, connect_body_keeps);
  return reader.read_request();
}

std::optional<ConnectField> match_connect_field(std::string_view key) {
  // read_connect_body indexes its arrays by the ConnectField value, so that value must follow the
  // order openvpn, config, auth, log.
  if (key == "openvpn") return ConnectField::Openvpn;
  if (key == "config") return ConnectField::Config;
  if (key == "auth") return ConnectField::Auth;
  if (key == "log") return ConnectField::Log;
  return std::nullopt;
}

bool connect_body_keeps(std::string_view key, const std::vector<JsonMember>& kept) {
  // A repeat is always the last member kept, since nothing follows it.
  if (!kept.empty()) {
    // Stops keeping once the last kept member repeats an earlier key. read_connect_body fails at
    // that first duplicate, so nothing after it is needed, and at most five members are ever
    // stored: four names and one repeat.
    for (std::size_t k = 0; k + 1 < kept.size(); ++k) {
      if (kept[k].key == kept.back().key) return false;
    }
  }
  return match_connect_field(key).has_value();
}

ParseResult<Connect> read_connect_body(RequestContent content) {
  // For an object, members are checked in order, and the first repeat or non-string value fails;
  // then all four names are required, in the order of kKeys. For a sequence, the four elements
  // after the command must be strings: ["connect","a","b"] fails with "invalid length 2, expected
  // struct variant HelperRequest::Connect with 4 elements".
  static constexpr const char* kKeys[4] = {"openvpn", "config", "auth", "log"};
  std::optional<std::string> fields[4];
  if (content.shape == RequestContent::Shape::Object) {
    for (auto& member : content.members) {
      const auto field = match_connect_field(member.key);
      if (!field) continue;
      auto& slot = fields[static_cast<int>(*field)];
      if (slot) {
        return ParseError{std::string("duplicate field `") + kKeys[static_cast<int>(*field)] + "`", 0, 0};
      }
      if (member.value.kind != JsonValue::Kind::String) {
        return ParseError{invalid_type(describe_value(member.value), kExpectingString), 0, 0};
      }
      slot = std::move(member.value.string);
    }
    for (int k = 0; k < 4; ++k) {
      if (!fields[k]) return ParseError{std::string("missing field `") + kKeys[k] + "`", 0, 0};
    }
  } else {
    auto& elements = content.elements;
    for (std::size_t k = 0; k < 4; ++k) {
      if (k >= content.element_count) {
        return ParseError{"invalid length " + std::to_string(k) + ", expected " + kExpectingConnectSeq, 0, 0};
      }
      if (elements[k].kind != JsonValue::Kind::String) {
        return ParseError{invalid_type(describe_value(elements[k]), kExpectingString), 0, 0};
      }
      fields[k] = std::move(elements[k].string);
    }
    // Checked only after the first four elements pass, so ["connect","a","b","c","d",1] fails with
    // "invalid length 5, expected 4 elements in sequence".
    if (content.element_count > 4) {
      return ParseError{"invalid length " + std::to_string(content.element_count) +
                            ", expected 4 elements in sequence",
                        0, 0};
    }
  }
  return Connect{std::move(*fields[0]), std::move(*fields[1]), std::move(*fields[2]), std::move(*fields[3])};
}

std::string format_float(double value) {
  // Writes a double with the fewest digits that read back to it. Decimal exponents from -5 to 15
  // get plain notation, always with a fractional part; others get d.ddde±x. 100 gives "100.0", 1.5
  // gives "1.5", 0.001 gives "0.001", 1e16 gives "1e+16" and 1.5e-7 gives "1.5e-7".
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  std::string out;
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char buf[64];
  // to_chars with a format and no precision gives the shortest form that round-trips, such as
  // "1.5e+00"; the digits are then taken without the point.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char ch : sci.substr(0, e_pos)) {
    if (ch != '.') digits.push_back(ch);
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = 0;
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  const int n = static_cast<int>(digits.size());
  if (exponent >= -5 && exponent <= 15) {
    // For 100, the digits are "1" and the exponent is 2, so two zeros and ".0" are appended.
    if (exponent >= n - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - n + 1), '0');
      out += ".0";
    } else if (exponent >= 0) {
      out += digits.substr(0, static_cast<std::size_t>(exponent + 1));
      out.push_back('.');
      out += digits.substr(static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out.push_back(exponent > 0 ? '+' : '-');
    out += std::to_string(exponent < 0 ? -exponent : exponent);
  }
  return out;
}

namespace {

// Hands each piece of the quoted form of `s` to `put`. Run once to measure
// and once to write, so the quoted text of a long string is allocated once.
template <class Put>
void quote_pieces(std::string_view s, Put&& put) {
  put(std::string_view("\""));
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8::decode(s, pos);
    switch (cp) {
      // `continue` here goes on to the next code point, since the switch has no loop of its own.
      case U'\0': put(std::string_view("\\0")); continue;
      case U'\t': put(std::string_view("\\t")); continue;
      case U'\r': put(std::string_view("\\r")); continue;
      case U'\n': put(std::string_view("\\n")); continue;
      case U'\\': put(std::string_view("\\\\")); continue;
      case U'"': put(std::string_view("\\\"")); continue;
      default: break;
    }
    if (unicode::is_grapheme_extend(cp) || !unicode::is_printable(cp)) {
      char hex[16];
      const int n = std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(cp));
      put(std::string_view(hex, static_cast<std::size_t>(n)));
    } else {
      put(s.substr(start, pos - start));
    }
  }
  put(std::string_view("\""));
}

// `room`: bytes still to come after the quoted text.
void append_quoted(std::string& out, std::string_view s, std::size_t room = 0) {
  // Measures first, so that one reserve covers the quoted text plus `room`.
  std::size_t size = 0;
  quote_pieces(s, [&size](std::string_view piece) { size += piece.size(); });
  out.reserve(out.size() + size + room);
  quote_pieces(s, [&out](std::string_view piece) { out += piece; });
}

}  // namespace

std::string quote_string(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string describe_value(const JsonValue& v) {
  // Names a value for type errors. Arrays and objects are named only as sequence and map, since
  // their contents are not kept.
  switch (v.kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case JsonValue::Kind::Signed: return "integer `" + std::to_string(v.signed_value) + "`";
    case JsonValue::Kind::Float: return "floating point `" + format_float(v.float_value) + "`";
    case JsonValue::Kind::String: {
      std::string out = "string ";
      // Room for the rest of a type-mismatch message around it.
      append_quoted(out, v.string, 80);
      return out;
    }
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
  }
  return "map";
}

}  // namespace qvh
