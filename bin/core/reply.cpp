#include "reply.hpp"

#include "interfaces.hpp"

namespace qvh {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (b) {
      case 0x22: out += "\\\""; break;
      case 0x5C: out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string format_response_line(bool ok, std::string_view message, std::optional<std::uint32_t> pid) {
  std::string line;
  line.reserve(message.size() + 48);
  line += "{\"ok\":";
  line += ok ? "true" : "false";
  line += ",\"message\":";
  append_json_string(line, message);
  line += ",\"pid\":";
  line += pid ? std::to_string(*pid) : "null";
  line += "}\n";
  return line;
}

std::optional<std::string> send_response(Connection& connection, bool ok, std::string message,
                                         std::optional<std::uint32_t> pid) {
  const std::string line = format_response_line(ok, message, pid);
  std::size_t sent = 0;
  while (sent < line.size()) {
    const IoResult r = connection.send(line.data() + sent, line.size() - sent);
    if (!r.ok) return r.error;
    if (r.bytes == 0) return std::string("failed to write whole buffer");
    sent += r.bytes;
  }
  return std::nullopt;
}

}  // namespace qvh
