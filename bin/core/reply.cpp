/*
 * Builds the one-line JSON reply a client gets and writes it over a Connection before a deadline.
 * Escaping is done by a single walker that hands out pieces: it runs once to count the escaped
 * bytes and once to append them, so format_response_line reserves the whole line at its exact
 * size. send_response formats the line and then keeps sending what remains until every byte is
 * out, the deadline passes, or the connection reports an error or a write of zero bytes.
 */
#include "reply.hpp"

#include "interfaces.hpp"

namespace qvh {

namespace {

// Hands the escaped form of `text` (no quotes) to `put`, in pieces: runs of
// bytes that stand as they are, and escapes. Run once to measure and once to
// write.
template <class Put>
void escape_pieces(std::string_view text, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not handed on yet
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto b = static_cast<unsigned char>(text[k]);
    std::string_view escape;
    switch (b) {
      case 0x22: escape = "\\\""; break;
      case 0x5C: escape = "\\\\"; break;
      case 0x08: escape = "\\b"; break;
      case 0x09: escape = "\\t"; break;
      case 0x0A: escape = "\\n"; break;
      case 0x0C: escape = "\\f"; break;
      case 0x0D: escape = "\\r"; break;
      default:
        // Bytes from 0x20 up stay in the current run unchanged, including 0x7F and the bytes of
        // multibyte UTF-8.
        if (b >= 0x20) continue;
    }
    put(text.substr(run, k - run));
    if (escape.empty()) {
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      put(std::string_view(unicode, sizeof unicode));
    } else {
      put(escape);
    }
    run = k + 1;
  }
  // Flushes the last run; for text with nothing to escape, this one call hands on the whole text.
  put(text.substr(run));
}

std::size_t escaped_size(std::string_view text) {
  std::size_t size = 0;
  escape_pieces(text, [&size](std::string_view piece) { size += piece.size(); });
  return size;
}

void append_escaped(std::string& out, std::string_view text) {
  escape_pieces(text, [&out](std::string_view piece) { out += piece; });
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

std::string format_response_line(bool ok, std::string_view message, std::optional<std::uint32_t> pid) {
  return format_response_line(ok, {message}, pid);
}

std::string format_response_line(bool ok, std::initializer_list<std::string_view> message,
                                 std::optional<std::uint32_t> pid) {
  const std::string_view head = ok ? "{\"ok\":true,\"message\":\"" : "{\"ok\":false,\"message\":\"";
  const std::string pid_text = pid ? std::to_string(*pid) : "null";
  const std::string_view pid_key = "\",\"pid\":";
  // The 2 is the closing "}\n"; the quotes around the message are already inside head and pid_key.
  // For ok, message "hi" and pid 42 this gives {"ok":true,"message":"hi","pid":42} and a line
  // feed.
  std::size_t size = head.size() + pid_key.size() + pid_text.size() + 2;
  for (std::string_view piece : message) size += escaped_size(piece);
  std::string line;
  line.reserve(size);
  line += head;
  for (std::string_view piece : message) append_escaped(line, piece);
  line += pid_key;
  line += pid_text;
  line += "}\n";
  return line;
}

std::optional<std::string> send_response(Connection& connection, bool ok, std::string_view message,
                                         std::optional<std::uint32_t> pid,
                                         std::chrono::steady_clock::time_point deadline) {
  return send_response(connection, ok, {message}, pid, deadline);
}

std::optional<std::string> send_response(Connection& connection, bool ok,
                                         std::initializer_list<std::string_view> message,
                                         std::optional<std::uint32_t> pid,
                                         std::chrono::steady_clock::time_point deadline) {
  const std::string line = format_response_line(ok, message, pid);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const auto left = time_left(deadline);
    // Checked before each send, so a client that takes a few bytes at a time cannot stretch the
    // write past the deadline.
    if (left.count() <= 0) return std::string("the client did not take the reply in time");
    const IoResult r = connection.send(line.data() + sent, line.size() - sent, left);
    if (!r.ok) return r.error;
    if (r.timed_out) return std::string("the client did not take the reply in time");
    // Without this, a send that moves no bytes and reports neither an error nor a timeout would
    // loop until the deadline.
    if (r.bytes == 0) return std::string("failed to write whole buffer");
    sent += r.bytes;
  }
  return std::nullopt;
}

}  // namespace qvh
