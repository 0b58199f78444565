#pragma once

// The helper protocol's request: one JSON text, tagged by "cmd", in object
// form ({"cmd":"connect","openvpn":...}) or positional form (["connect", ...]).
// The reader is our own because its error texts and positions are part of the
// protocol: clients compare them verbatim.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvh {

struct ParseError {
  std::string message;
  std::size_t line = 0;  // 0: the error carries no position
  std::size_t column = 0;

  bool has_position() const { return line != 0; }
  // " at line <line> column <column>" when positioned, else empty.
  std::string where() const;
  // The message, followed by where().
  std::string text() const;
};

struct Connect {
  std::string openvpn;
  std::string config;
  std::string auth;
  std::string log;
};
struct Disconnect {};
struct Status {};

using HelperRequest = std::variant<Connect, Disconnect, Status>;

// One JSON value as the reader gave it, kind preserved. It is shallow: an
// array or an object is read and checked whole but keeps only its kind, since
// nothing of the protocol looks inside one. That keeps the cost of a request
// close to its own length whatever it nests.
struct JsonValue {
  enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::int64_t signed_value = 0;
  double float_value = 0;
  std::string string;
};
struct JsonMember {
  std::string key;
  JsonValue value;
};

// The buffered rest of a request besides its command name: what the command
// stage can still look at, and nothing more.
struct RequestContent {
  enum class Shape { Object, Sequence };
  Shape shape = Shape::Object;
  // Object shape: the members the command stage keeps (see KeepMember), in
  // document order, "cmd" left out. Every other member is read and dropped.
  std::vector<JsonMember> members;
  // Sequence shape: the first four elements after the name, and how many
  // elements follow the name in all.
  std::vector<JsonValue> elements;
  std::size_t element_count = 0;
};

template <class T>
using ParseResult = std::variant<T, ParseError>;

// Whether the command stage wants a request object's member buffered: asked
// for each member other than "cmd", before its value is read, with the
// members kept so far. The command may stand after the member, so the rule
// covers every command.
using KeepMember = bool (*)(std::string_view key, const std::vector<JsonMember>& kept);

// Reads one request from already trimmed UTF-8 text.
ParseResult<HelperRequest> parse_helper_request(std::string_view text);

enum class ConnectField { Openvpn, Config, Auth, Log };
std::optional<ConnectField> match_connect_field(std::string_view key);
// The members a connect body needs: its fields, up to and including the
// first that repeats an earlier one; by then the body's outcome is settled,
// so later members cannot change it. Disconnect and status need none.
bool connect_body_keeps(std::string_view key, const std::vector<JsonMember>& kept);
ParseResult<Connect> read_connect_body(RequestContent content);

// How an unexpected value is named in a type-mismatch message ("integer `1`", "map", ...).
std::string describe_value(const JsonValue& value);
// The shortest round-trip text of a finite double as these messages show it.
std::string format_float(double value);
// A string shown between double quotes with the escapes of the messages.
std::string quote_string(std::string_view utf8);

}  // namespace qvh
