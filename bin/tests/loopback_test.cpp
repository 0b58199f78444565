// The core over real loopback sockets of the POSIX layer, with the fixture
// program standing in for OpenVPN.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "json_string.hpp"
#include "loopback_service.hpp"
#include "posix_platform.hpp"
#include "service.hpp"
#include "socket_client.hpp"

namespace qvh {
namespace {

using testing::exchange;
using testing::Piece;
using testing::request;

std::string reply_line(bool ok, const std::string& message_json, const std::string& pid = "null") {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"message\":" + message_json + ",\"pid\":" + pid + "}\n";
}

class Server : public testing::LoopbackService<posix::PosixNetwork, posix::PosixProcessControl,
                                                posix::ThreadSleeper, posix::StderrDiagnostics> {
 public:
  explicit Server(ServiceLimits limits = {}) : LoopbackService(limits, "127.0.0.1", std::uint16_t{0}) {}
};

TEST(Loopback, RequestLinesGetTheirExactReplies) {
  Server server;
  ASSERT_NE(server.port(), 0);
  const std::vector<std::pair<std::string, std::string>> table = {
      {"{\"cmd\":\"status\"}\n", reply_line(true, "\"stopped\"")},
      {"[\"status\"]\n", reply_line(true, "\"stopped\"")},
      {"  {\"cmd\":\"status\"}\r\n", reply_line(true, "\"stopped\"")},
      {"[\"disconnect\"]\n", reply_line(true, "\"OpenVPN stopped\"")},
      {"{\"cmd\":\"disconnect\",\"x\":[1,{\"y\":null}]}\n", reply_line(true, "\"OpenVPN stopped\"")},
      {"{\"cmd\":\"Status\"}\n",
       reply_line(false, "\"Invalid request JSON: unknown variant `Status`, expected one of `connect`, `disconnect`, "
                         "`status` at line 1 column 15\"")},
      {"{\"cmd\":\"a\\\"b\"}\n",
       reply_line(false, "\"Invalid request JSON: unknown variant `a\\\"b`, expected one of `connect`, `disconnect`, "
                         "`status` at line 1 column 13\"")},
      {"\"status\"\n",
       reply_line(false, "\"Invalid request JSON: invalid type: string \\\"status\\\", expected internally tagged enum "
                         "HelperRequest at line 1 column 8\"")},
      {"{\"cmd\":\"sta\ttus\"}\n",
       reply_line(false, "\"Invalid request JSON: control character (\\\\u0000-\\\\u001F) found while parsing a string "
                         "at line 1 column 12\"")},
      {"{\"cmd\":1e400}\n", reply_line(false, "\"Invalid request JSON: number out of range at line 1 column 12\"")},
      {"{\"cmd\":\"status\"} x\n", reply_line(false, "\"Invalid request JSON: trailing characters at line 1 column 18\"")},
      {"[\"status\",1]\n", reply_line(false, "\"Invalid request JSON: invalid length 1, expected 0 elements in sequence\"")},
      {"{\"cmd\":\"connect\"}\n", reply_line(false, "\"Invalid request JSON: missing field `openvpn`\"")},
      {"[\"connect\",\"a\",\"b\",\"c\",\"d\",\"e\"]\n",
       reply_line(false, "\"Invalid request JSON: invalid length 5, expected 4 elements in sequence\"")},
      {"{\"cmd\":\"connect\",\"openvpn\":\"o\",\"config\":\"c\",\"auth\":\"a\",\"log\":null}\n",
       reply_line(false, "\"Invalid request JSON: invalid type: null, expected a string\"")},
      {"\xFF\xFE\n", reply_line(false, "\"Failed to read request: stream did not contain valid UTF-8\"")},
      {"\n", reply_line(false, "\"Invalid request JSON: EOF while parsing a value at line 1 column 0\"")},
  };
  for (const auto& [line, expected] : table) EXPECT_EQ(request(server.port(), line), expected) << line;
}

TEST(Loopback, NestingLimitOverTheWire) {
  Server server;
  auto nested = [](int levels) {
    return "{\"cmd\":\"status\",\"x\":" + std::string(static_cast<std::size_t>(levels - 1), '[') +
           std::string(static_cast<std::size_t>(levels - 1), ']') + "}\n";
  };
  EXPECT_EQ(request(server.port(), nested(127)), reply_line(true, "\"stopped\""));
  EXPECT_EQ(request(server.port(), nested(128)),
            reply_line(false, "\"Invalid request JSON: recursion limit exceeded at line 1 column 147\""));
}

TEST(Loopback, HowTheLineArrivesDoesNotMatter) {
  Server server;
  const std::string stopped = reply_line(true, "\"stopped\"");
  // In pieces with pauses.
  EXPECT_EQ(exchange(server.port(), {{"{\"cmd\":", 60}, {"\"stat", 60}, {"us\"}", 60}, {"\n", 0}}), stopped);
  // Two lines in one send: only the first is answered.
  EXPECT_EQ(exchange(server.port(), {{"{\"cmd\":\"status\"}\n{\"cmd\":\"disconnect\"}\n", 0}}), stopped);
  // No line feed, then the end of our sending side.
  EXPECT_EQ(exchange(server.port(), {{"[\"status\"]", 0}}, true), stopped);
  // Nothing at all, then the end of our sending side.
  EXPECT_EQ(exchange(server.port(), {}, true),
            reply_line(false, "\"Invalid request JSON: EOF while parsing a value at line 1 column 0\""));
}

TEST(Loopback, OversizedAndSilentClientsAreAnsweredAndClosed) {
  ServiceLimits limits;
  limits.idle_limit = std::chrono::milliseconds(300);
  Server server(limits);
  EXPECT_EQ(exchange(server.port(), {}),
            reply_line(false, "\"Failed to read request: no data received for 300 milliseconds\""));
  const std::string huge(limits.max_request_line + 1, ' ');
  EXPECT_EQ(exchange(server.port(), {{huge, 0}}),
            reply_line(false, "\"Failed to read request: request line longer than 1048576 bytes\""));
  // Exactly at the bound it is still read.
  std::string at_bound(limits.max_request_line - 16, ' ');
  at_bound += "{\"cmd\":\"status\"}\n";
  EXPECT_EQ(exchange(server.port(), {{at_bound, 0}}), reply_line(true, "\"stopped\""));
}

TEST(Loopback, TheReplyEndsInAnOrderlyCloseWhateverTheClientLeftUnread) {
  ServiceLimits limits;
  limits.max_request_line = 64 * 1024;
  Server server(limits);
  const std::vector<std::pair<std::string, std::string>> table = {
      // Far more than the line cap: the service stops reading at the cap.
      {std::string(limits.max_request_line + 256 * 1024, 'x'),
       reply_line(false, "\"Failed to read request: request line longer than 65536 bytes\"")},
      // A second line that the service never reads as a request.
      {"{\"cmd\":\"status\"}\n" + std::string(256 * 1024, 'y'), reply_line(true, "\"stopped\"")},
  };
  for (const auto& [bytes, expected] : table) {
    const int fd = testing::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::send_all(fd, bytes));
    testing::StreamEnd end;
    EXPECT_EQ(testing::read_all(fd, 10000, &end), expected);
    // A reset instead would make a Windows client drop the reply.
    EXPECT_EQ(end, testing::StreamEnd::Closed) << expected;
    ::close(fd);
  }
}

TEST(Loopback, SlowSendersHoldingEverySlotDoNotStarveAStatusRequest) {
  ServiceLimits limits;
  limits.idle_limit = std::chrono::milliseconds(400);
  limits.request_limit = std::chrono::milliseconds(1500);
  limits.linger_limit = std::chrono::milliseconds(500);  // slots are held while lingering too
  Server server(limits);
  // Every connection slot taken by a client that sends one byte every
  // 200 ms, inside the idle limit, and never a whole line.
  std::vector<int> slow(limits.max_connection_threads);
  for (int& fd : slow) {
    fd = testing::connect_loopback(server.port());
    ASSERT_GE(fd, 0);
  }
  std::vector<std::string> replies(slow.size());
  std::thread trickle([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < give_up) {
      std::vector<pollfd> waiting;
      for (std::size_t k = 0; k < slow.size(); ++k) {
        if (replies[k].find('\n') != std::string::npos) continue;
        ::send(slow[k], " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        waiting.push_back({slow[k], POLLIN, 0});
      }
      if (waiting.empty()) break;
      ::poll(waiting.data(), waiting.size(), 200);
      for (std::size_t k = 0; k < slow.size(); ++k) {
        char buf[512];
        const ssize_t n = ::recv(slow[k], buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) replies[k].append(buf, static_cast<std::size_t>(n));
      }
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "{\"cmd\":\"status\"}\n");
  // Well before the slow clients would give up by themselves.
  EXPECT_EQ(testing::read_all(fd, 5000), reply_line(true, "\"stopped\""));
  ::close(fd);
  trickle.join();
  for (std::size_t k = 0; k < slow.size(); ++k) {
    EXPECT_EQ(replies[k],
              reply_line(false, "\"Failed to read request: no complete request line within 1500 milliseconds\""))
        << "slow client " << k;
    ::close(slow[k]);
  }
}

// --- OpenVPN stand-in ---------------------------------------------------------

using testing::json_string;

std::string connect_request(const std::string& program, const std::string& config, const std::string& auth,
                            const std::string& log) {
  return "{\"cmd\":\"connect\",\"openvpn\":" + json_string(program) + ",\"config\":" + json_string(config) +
         ",\"auth\":" + json_string(auth) + ",\"log\":" + json_string(log) + "}\n";
}

std::optional<std::uint32_t> started_pid(const std::string& reply) {
  const std::string prefix = "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":";
  if (reply.rfind(prefix, 0) != 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(reply.substr(prefix.size())));
}

// Gone or a zombie nobody reaps (containers may lack a reaping init).
bool process_gone(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

bool eventually(const std::function<bool()>& done, int limit_ms = 5000) {
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The arguments the fixture recorded, and its pid.
std::pair<std::uint32_t, std::vector<std::string>> recorded(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::uint32_t pid = 0;
  std::size_t pos = 0;
  if (content.rfind("pid:", 0) == 0) {
    const auto nl = content.find('\n');
    pid = static_cast<std::uint32_t>(std::stoul(content.substr(4, nl - 4)));
    pos = nl + 1;
  }
  while (pos < content.size()) {
    const auto colon = content.find(':', pos);
    if (colon == std::string::npos) break;
    const std::size_t len = std::stoul(content.substr(pos, colon - pos));
    args.push_back(content.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  return {pid, args};
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvh-proc-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ProcessTest, StartStatusReplaceDisconnect) {
  Server server;
  const std::string fixture = QVH_FAKE_OPENVPN;
  const auto log1 = dir_ / "first log.txt";
  const std::string reply1 = request(server.port(), connect_request(fixture, "wait me", "", log1.string()));
  const auto pid1 = started_pid(reply1);
  ASSERT_TRUE(pid1) << reply1;
  ASSERT_TRUE(eventually([&] { return recorded(log1).second.size() == 11; }));
  const auto [recorded_pid, args] = recorded(log1);
  EXPECT_EQ(recorded_pid, *pid1);
  EXPECT_EQ(args, (std::vector<std::string>{"--config", "wait me", "--auth-user-pass", "", "--auth-nocache",
                                            "--redirect-gateway", "def1", "--verb", "3", "--log", log1.string()}));
  const std::string running = reply_line(true, "\"running\"", std::to_string(*pid1));
  EXPECT_EQ(request(server.port(), "{\"cmd\":\"status\"}\n"), running);
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), running);

  const auto log2 = dir_ / "second.txt";
  const auto pid2 = started_pid(request(server.port(), connect_request(fixture, "wait", "a\"b\\", log2.string())));
  ASSERT_TRUE(pid2);
  EXPECT_NE(*pid1, *pid2);
  EXPECT_TRUE(process_gone(*pid1));  // ended before the new one was created
  EXPECT_EQ(request(server.port(), "{\"cmd\":\"status\"}\n"), reply_line(true, "\"running\"", std::to_string(*pid2)));
  ASSERT_TRUE(eventually([&] { return recorded(log2).second.size() == 11; }));
  EXPECT_EQ(recorded(log2).second[3], "a\"b\\");

  EXPECT_EQ(request(server.port(), "{\"cmd\":\"disconnect\"}\n"), reply_line(true, "\"OpenVPN stopped\""));
  EXPECT_TRUE(process_gone(*pid2));
  EXPECT_EQ(request(server.port(), "{\"cmd\":\"status\"}\n"), reply_line(true, "\"stopped\""));
}

TEST_F(ProcessTest, AChildThatExitsByItselfIsReportedStopped) {
  Server server;
  const auto pid = started_pid(
      request(server.port(), connect_request(QVH_FAKE_OPENVPN, "exit:now", "auth", (dir_ / "l").string())));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return request(server.port(), "[\"status\"]\n") == reply_line(true, "\"stopped\""); }));
  EXPECT_EQ(request(server.port(), "[\"disconnect\"]\n"), reply_line(true, "\"OpenVPN stopped\""));
}

TEST_F(ProcessTest, DisconnectEndsTheWholeProcessTree) {
  Server server;
  const auto log = dir_ / "tree";
  const auto pid =
      started_pid(request(server.port(), connect_request(QVH_FAKE_OPENVPN, "spawn:child", "a", log.string())));
  ASSERT_TRUE(pid);
  const auto child_log = std::filesystem::path(log.string() + ".child");
  ASSERT_TRUE(eventually([&] { return recorded(child_log).first != 0; }));
  const std::uint32_t grandchild = recorded(child_log).first;
  EXPECT_FALSE(process_gone(grandchild));
  EXPECT_EQ(request(server.port(), "[\"disconnect\"]\n"), reply_line(true, "\"OpenVPN stopped\""));
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(ProcessTest, StartFailuresNameTheirCause) {
  Server server;
  const std::vector<std::pair<std::string, std::string>> table = {
      {"no-such-openvpn-program-here", "\"Failed to start OpenVPN: program not found\""},
      {"", "\"Failed to start OpenVPN: program path has no file name\""},
      {"/usr/", "\"Failed to start OpenVPN: program path has no file name\""},
      {(dir_ / "missing").string(), "\"Failed to start OpenVPN: No such file or directory (os error 2)\""},
  };
  for (const auto& [program, message] : table) {
    EXPECT_EQ(request(server.port(), connect_request(program, "c", "a", "l")), reply_line(false, message)) << program;
  }
  EXPECT_EQ(request(server.port(),
                    "{\"cmd\":\"connect\",\"openvpn\":\"a\\u0000b\",\"config\":\"c\",\"auth\":\"a\",\"log\":\"l\"}\n"),
            reply_line(false, "\"Failed to start OpenVPN: program path contains a NUL character\""));
}

TEST_F(ProcessTest, TwoConcurrentConnectsLeaveExactlyOneTrackedProcess) {
  Server server;
  std::string replies[2];
  std::thread a([&] { replies[0] = request(server.port(), connect_request(QVH_FAKE_OPENVPN, "w", "a", (dir_ / "a").string())); });
  std::thread b([&] { replies[1] = request(server.port(), connect_request(QVH_FAKE_OPENVPN, "w", "a", (dir_ / "b").string())); });
  a.join();
  b.join();
  const auto p0 = started_pid(replies[0]);
  const auto p1 = started_pid(replies[1]);
  ASSERT_TRUE(p0 && p1) << replies[0] << replies[1];
  const std::string status = request(server.port(), "{\"cmd\":\"status\"}\n");
  const bool first_alive = !process_gone(*p0);
  const bool second_alive = !process_gone(*p1);
  EXPECT_NE(first_alive, second_alive);
  EXPECT_EQ(status, reply_line(true, "\"running\"", std::to_string(first_alive ? *p0 : *p1)));
}

}  // namespace
}  // namespace qvh
