#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qvh {

class Connection;

// The reply line: {"ok":<bool>,"message":<string>,"pid":<number|null>} and a line feed.
std::string format_response_line(bool ok, std::string_view message, std::optional<std::uint32_t> pid);
// The same with the message given as pieces, joined: the line is built in one
// allocation of its exact size, so a long message is never copied whole.
std::string format_response_line(bool ok, std::initializer_list<std::string_view> message,
                                 std::optional<std::uint32_t> pid);

// Appends `text` as a JSON string (quotes included) with the reply's escaping.
void append_json_string(std::string& out, std::string_view text);

// Writes the reply line on `connection` in full by `deadline`. Returns the
// write error, if any; a client that has not taken the whole line by then
// fails the write too.
std::optional<std::string> send_response(Connection& connection, bool ok, std::string_view message,
                                         std::optional<std::uint32_t> pid,
                                         std::chrono::steady_clock::time_point deadline);
std::optional<std::string> send_response(Connection& connection, bool ok,
                                         std::initializer_list<std::string_view> message,
                                         std::optional<std::uint32_t> pid,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace qvh
