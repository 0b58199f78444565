// libFuzzer target for the request reader: the trim and the parse that every
// received line goes through, and the reply that carries the outcome; and
// for the profile check, which reads a client's file whatever it holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "profile_check.hpp"
#include "reply.hpp"
#include "request.hpp"
#include "utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto refusal = qvh::profile_refusal(bytes); refusal && refusal->empty()) std::abort();
  if (!qvh::utf8::is_valid(bytes)) return 0;  // such lines are refused before parsing
  const std::string_view line = qvh::utf8::trim_white_space(bytes);
  auto parsed = qvh::parse_helper_request(line);
  std::string reply;
  if (auto* e = std::get_if<qvh::ParseError>(&parsed)) {
    if (e->message.empty()) std::abort();
    if (e->has_position() && e->column > line.size()) std::abort();
    reply = qvh::format_response_line(false, {"Invalid request JSON: ", e->message, e->where()}, std::nullopt);
    if (reply != qvh::format_response_line(false, "Invalid request JSON: " + e->text(), std::nullopt)) std::abort();
  } else {
    reply = qvh::format_response_line(true, "ok", std::nullopt);
  }
  if (reply.find('\n') != reply.size() - 1) std::abort();
  return 0;
}
