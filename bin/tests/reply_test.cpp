/*
 * Checks the reply line the service writes back and how it is sent. format_response_line must
 * produce one exact JSON object with ok, message and pid, ending in a single line feed.
 * send_response must push that line through a Connection whose sends may be short, fail or stall.
 * A scripted fake connection plays back one IoResult per send and records the bytes written, the
 * number of calls and each time limit it was given, so the tests can check both the bytes and the
 * deadline handling.
 */
#include "reply.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces.hpp"

namespace qvh {
namespace {

// One row: the arguments for format_response_line and the exact line it must return, quotes and
// trailing line feed included.
struct Case {
  bool ok;
  std::string message;
  std::optional<std::uint32_t> pid;
  std::string line;
};

TEST(ReplyLine, ByteForByte) {
  const std::vector<Case> table = {
      {true, "OpenVPN started", 716, "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":716}\n"},
      {true, "stopped", std::nullopt, "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n"},
      {false, "", std::nullopt, "{\"ok\":false,\"message\":\"\",\"pid\":null}\n"},
      {true, "x", 0, "{\"ok\":true,\"message\":\"x\",\"pid\":0}\n"},
      {true, "x", 4294967295u, "{\"ok\":true,\"message\":\"x\",\"pid\":4294967295}\n"},
      {false, "q\"b\\t\tr\rn\n", std::nullopt,
       "{\"ok\":false,\"message\":\"q\\\"b\\\\t\\tr\\rn\\n\",\"pid\":null}\n"},
      {false, std::string("\x01\x1b\x0b\x1f\x08\x0c\x00", 7), std::nullopt,
       "{\"ok\":false,\"message\":\"\\u0001\\u001b\\u000b\\u001f\\b\\f\\u0000\",\"pid\":null}\n"},
      {false, "/`\x7f\xC3\xA9", std::nullopt, "{\"ok\":false,\"message\":\"/`\x7f\xC3\xA9\",\"pid\":null}\n"},
      {false, "Invalid request JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12",
       std::nullopt,
       "{\"ok\":false,\"message\":\"Invalid request JSON: control character (\\\\u0000-\\\\u001F) found while parsing "
       "a string at line 1 column 12\",\"pid\":null}\n"},
  };
  for (const auto& c : table) {
    const std::string line = format_response_line(c.ok, c.message, c.pid);
    EXPECT_EQ(line, c.line);
    // Every line feed inside the message is escaped, so the terminator must be the only raw line
    // feed, and a client can split replies on it.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // No raw carriage return may appear either, even when the message held one.
    EXPECT_EQ(line.find('\r'), std::string::npos);
  }
}

TEST(ReplyLine, MessageInPiecesIsTheJoinedMessage) {
  // The pieces overload must escape and join its pieces exactly as it would one string; empty
  // pieces and an empty list change nothing.
  EXPECT_EQ(format_response_line(false, {"Invalid request JSON: ", "string \"\\u{85}\"", " at line 1 column 9"}, 7),
            format_response_line(false, "Invalid request JSON: string \"\\u{85}\" at line 1 column 9", 7));
  EXPECT_EQ(format_response_line(true, {"", "q\"b\\", "", "\x01\n"}, std::nullopt),
            format_response_line(true, "q\"b\\\x01\n", std::nullopt));
  EXPECT_EQ(format_response_line(true, std::initializer_list<std::string_view>{}, std::nullopt),
            format_response_line(true, "", std::nullopt));
}

// Fake connection whose send plays back one scripted IoResult per call and, once the script runs
// out, accepts the whole buffer; the other overrides do nothing.
class ChunkedConnection : public Connection {
 public:
  explicit ChunkedConnection(std::vector<IoResult> script) : script_(std::move(script)) {}
  std::optional<std::string> set_blocking() override { return std::nullopt; }
  std::unique_ptr<Connection> duplicate(std::string&) override { return nullptr; }
  IoResult receive(char*, std::size_t, std::chrono::milliseconds) override { return {}; }
  IoResult send(const char* data, std::size_t size, std::chrono::milliseconds limit) override {
    limits.push_back(limit);
    IoResult r = script_.empty() ? IoResult{true, size, false, {}} : script_.front();
    if (!script_.empty()) script_.erase(script_.begin());
    // A scripted count is cut to the size offered, so written never holds bytes past the buffer,
    // and a failed result appends nothing.
    if (r.ok) {
      r.bytes = std::min(r.bytes, size);
      written.append(data, r.bytes);
    }
    ++calls;
    return r;
  }
  void shutdown_send() override {}
  ClientLookup identify_client(const AdmitClient&) override { return {}; }
  std::string written;
  int calls = 0;
  // The time limit handed to each send, in call order.
  std::vector<std::chrono::milliseconds> limits;

 private:
  std::vector<IoResult> script_;
};

// A deadline ten seconds ahead, far enough that no send in these tests runs out of time.
std::chrono::steady_clock::time_point soon() { return std::chrono::steady_clock::now() + std::chrono::seconds(10); }

TEST(SendResponse, WritesEverythingAcrossShortSends) {
  ChunkedConnection c({{true, 3, false, {}}, {true, 5, false, {}}});
  EXPECT_FALSE(send_response(c, true, "stopped", std::nullopt, soon()).has_value());
  EXPECT_EQ(c.written, "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  // The line is 43 bytes: 3, then 5, then the unscripted third send takes the remaining 35, so
  // there are exactly three calls.
  EXPECT_EQ(c.calls, 3);
}

TEST(SendResponse, StopsAtTheFirstFailureOrZeroWrite) {
  ChunkedConnection failing({{true, 4, false, {}}, {false, 0, false, "Broken pipe (os error 32)"}});
  // A failed send's error text is returned as it is, and no send is tried after it.
  EXPECT_EQ(send_response(failing, true, "stopped", std::nullopt, soon()), "Broken pipe (os error 32)");
  EXPECT_EQ(failing.calls, 2);
  ChunkedConnection zero({{true, 0, false, {}}});
  // A send that succeeds but moves zero bytes ends the write with a fixed message instead of being
  // retried.
  EXPECT_EQ(send_response(zero, true, "stopped", std::nullopt, soon()), "failed to write whole buffer");
  EXPECT_EQ(zero.calls, 1);
}

TEST(SendResponse, EndsByItsDeadline) {
  // Each send waits only for the time that is left, and a client that takes
  // nothing in that time ends the write.
  ChunkedConnection stalled({{true, 4, false, {}}, {true, 0, true, {}}});
  EXPECT_EQ(send_response(stalled, true, "stopped", std::nullopt, soon()),
            "the client did not take the reply in time");
  ASSERT_EQ(stalled.limits.size(), 2u);
  for (auto limit : stalled.limits) {
    // Each limit is the time left to the deadline, so the second send gets slightly less than the
    // first, never a fresh full limit.
    EXPECT_GT(limit.count(), 9000);
    EXPECT_LE(limit.count(), 10000);
  }
  ChunkedConnection late({});
  EXPECT_EQ(send_response(late, true, "stopped", std::nullopt, std::chrono::steady_clock::now()),
            "the client did not take the reply in time");
  // With the deadline already reached, send is never called at all.
  EXPECT_EQ(late.calls, 0);
}

}  // namespace
}  // namespace qvh
