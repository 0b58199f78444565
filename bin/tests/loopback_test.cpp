// The core over real loopback sockets of the POSIX layer, with the fixture
// program standing in for OpenVPN.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <functional>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "eventually.hpp"
#include "json_string.hpp"
#include "loopback_service.hpp"
#include "posix_platform.hpp"
#include "profile_check.hpp"
#include "service.hpp"
#include "socket_client.hpp"
#include "tests/ordinary_profiles.hpp"

namespace qvh {
namespace {

using testing::exchange;
using testing::Piece;
using testing::request;

std::string reply_line(bool ok, const std::string& message_json, const std::string& pid = "null") {
  return std::string("{\"ok\":") + (ok ? "true" : "false") + ",\"message\":" + message_json + ",\"pid\":" + pid + "}\n";
}

std::filesystem::path make_temp_dir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  return ::mkdtemp(tmpl.data());
}

using testing::eventually;

// The core on a free loopback port, with the fixture as the configured
// OpenVPN program unless told otherwise, and a copy folder of its own.
class Server : public testing::LoopbackService<posix::PosixNetwork, posix::PosixProcessControl,
                                                posix::PosixConnectFiles, posix::ThreadSleeper,
                                                posix::StderrDiagnostics> {
 public:
  explicit Server(ServiceLimits limits = {}, std::optional<std::string> program = std::string(QVH_FAKE_OPENVPN),
                  std::filesystem::path copies = make_temp_dir("qvh-copies"))
      : LoopbackService(limits, std::move(program), copies.string(), "127.0.0.1", std::uint16_t{0}),
        copies_(copies) {}
  ~Server() { std::filesystem::remove_all(copies_); }
  const std::filesystem::path& copies() const { return copies_; }

 private:
  std::filesystem::path copies_;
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
  // All of them from this process: here it is the service's own bound that is tested.
  limits.max_connections_per_client = limits.max_connection_threads + 1;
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

TEST(Loopback, ClientsThatNeverReadTheirReplyDoNotHoldEverySlot) {
  ServiceLimits limits;
  limits.max_connection_threads = 4;
  limits.reply_limit = std::chrono::milliseconds(1500);
  Server server(limits);
  // A string request of next-line characters: its error reply shows each as
  // an escape, some 3.5 times the line, more than the socket buffers hold.
  std::string line = "\"";
  while (line.size() + 4 <= limits.max_request_line) line += "\xC2\x85";
  line += "\"\n";
  std::vector<int> silent;
  for (std::size_t k = 0; k < limits.max_connection_threads; ++k) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_TRUE(testing::send_all(fd, line));
    silent.push_back(fd);
  }
  // Every slot is held by a client that reads nothing, until its reply has
  // begun (reading the long requests takes a while under the sanitizers):
  // from then on its socket stays readable, with the reply's first bytes or
  // with the end the service gave the connection.
  for (int fd : silent) {
    ASSERT_TRUE(eventually(
        [&] {
          pollfd p{fd, POLLIN, 0};
          return ::poll(&p, 1, 0) > 0;
        },
        std::chrono::seconds(60)));
  }
  const auto asked = std::chrono::steady_clock::now();
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(testing::read_all(fd, static_cast<int>(limits.reply_limit.count()) + 5000), reply_line(true, "\"stopped\""));
  std::printf("status answered after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ::close(fd);
  for (int s : silent) ::close(s);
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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::filesystem::path> files_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("qvh-proc");
    auth_ = dir_ / "auth.txt";
    write_file(auth_, "user\npass\n");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // A profile whose first line, a comment, tells the fixture how to behave.
  std::string profile(const std::string& name, const std::string& behaviour) {
    const auto path = dir_ / (name + ".ovpn");
    write_file(path, "# " + behaviour + "\nclient\nremote vpn.example 1194\n");
    return path.string();
  }
  std::string log(const std::string& name) { return (dir_ / (name + ".log")).string(); }
  std::filesystem::path dir_;
  std::filesystem::path auth_;
};

TEST_F(ProcessTest, StartStatusReplaceDisconnect) {
  Server server;
  const std::string fixture = QVH_FAKE_OPENVPN;
  const std::string profile1 = profile("first profile", "wait me");
  const std::string log1 = log("first log");
  const std::string reply1 = request(server.port(), connect_request(fixture, profile1, auth_.string(), log1));
  const auto pid1 = started_pid(reply1);
  ASSERT_TRUE(pid1) << reply1;
  // OpenVPN writes to the log as its standard output, which the service opened.
  ASSERT_TRUE(eventually([&] { return recorded(log1).second.size() == 21; }));
  const auto [recorded_pid, args] = recorded(log1);
  EXPECT_EQ(recorded_pid, *pid1);
  // OpenVPN is given the service's own copies of the profile it checked and
  // of the credentials: no path the client named.
  ASSERT_EQ(files_in(server.copies()).size(), 2u);
  ASSERT_EQ(args.size(), 21u);
  // Pushed domain names are dropped before the profile's own filters are read.
  EXPECT_EQ(args, (std::vector<std::string>{"--pull-filter", "ignore", "dhcp-option DOMAIN",
                                            "--pull-filter", "ignore", "dhcp-option DOMAIN-SEARCH",
                                            "--pull-filter", "ignore", "dhcp-option ADAPTER_DOMAIN_SUFFIX",
                                            "--pull-filter", "ignore", "dns search-domains",
                                            "--config", args[13], "--auth-user-pass", args[15], "--auth-nocache",
                                            "--redirect-gateway", "def1", "--verb", "3"}));
  const std::vector<std::filesystem::path> copies = {args[13], args[15]};
  for (const auto& copy : copies) {
    EXPECT_EQ(copy.parent_path(), server.copies());
    EXPECT_EQ(std::filesystem::status(copy).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_EQ(read_file(copies[0]), read_file(profile1));
  EXPECT_EQ(read_file(copies[1]), read_file(auth_));
  const std::string running = reply_line(true, "\"running\"", std::to_string(*pid1));
  EXPECT_EQ(request(server.port(), "{\"cmd\":\"status\"}\n"), running);
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), running);

  // A credentials file whose name holds a quote and a backslash.
  const auto auth2 = dir_ / "a\"b\\";
  write_file(auth2, "u\np\n");
  const std::string log2 = log("second");
  const auto pid2 =
      started_pid(request(server.port(), connect_request("openvpn", profile("second", "wait"), auth2.string(), log2)));
  ASSERT_TRUE(pid2);
  EXPECT_NE(*pid1, *pid2);
  EXPECT_TRUE(process_gone(*pid1));  // ended before the new one was created
  for (const auto& copy : copies) EXPECT_FALSE(std::filesystem::exists(copy));  // and its copies with it
  EXPECT_EQ(request(server.port(), "{\"cmd\":\"status\"}\n"), reply_line(true, "\"running\"", std::to_string(*pid2)));
  ASSERT_TRUE(eventually([&] { return recorded(log2).second.size() == 21; }));
  EXPECT_EQ(read_file(recorded(log2).second[15]), "u\np\n");

  EXPECT_EQ(request(server.port(), "{\"cmd\":\"disconnect\"}\n"), reply_line(true, "\"OpenVPN stopped\""));
  EXPECT_TRUE(process_gone(*pid2));
  EXPECT_TRUE(files_in(server.copies()).empty());
  EXPECT_EQ(request(server.port(), "{\"cmd\":\"status\"}\n"), reply_line(true, "\"stopped\""));
}

TEST_F(ProcessTest, AChildThatExitsByItselfIsReportedStopped) {
  Server server;
  const auto pid = started_pid(request(
      server.port(), connect_request(QVH_FAKE_OPENVPN, profile("p", "exit:now"), auth_.string(), log("l"))));
  ASSERT_TRUE(pid);
  EXPECT_TRUE(eventually([&] { return request(server.port(), "[\"status\"]\n") == reply_line(true, "\"stopped\""); }));
  EXPECT_TRUE(files_in(server.copies()).empty());
  EXPECT_EQ(request(server.port(), "[\"disconnect\"]\n"), reply_line(true, "\"OpenVPN stopped\""));
}

TEST_F(ProcessTest, TheCopiesGoWhenOpenvpnEndsByItselfBeforeAnyCommand) {
  Server server;
  const auto pid = started_pid(request(
      server.port(), connect_request(QVH_FAKE_OPENVPN, profile("p", "exit:now"), auth_.string(), log("l"))));
  ASSERT_TRUE(pid);
  // No command asks: the client's credentials are not kept for an OpenVPN that has ended.
  EXPECT_TRUE(eventually([&] { return files_in(server.copies()).empty(); }));
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), reply_line(true, "\"stopped\""));
}

TEST_F(ProcessTest, DisconnectEndsTheWholeProcessTree) {
  Server server;
  const auto child_log = dir_ / "child.log";
  const auto pid = started_pid(request(server.port(), connect_request(QVH_FAKE_OPENVPN,
                                                                      profile("p", "spawn:" + child_log.string()),
                                                                      auth_.string(), log("tree"))));
  ASSERT_TRUE(pid);
  ASSERT_TRUE(eventually([&] { return recorded(child_log).first != 0; }));
  const std::uint32_t grandchild = recorded(child_log).first;
  EXPECT_FALSE(process_gone(grandchild));
  EXPECT_EQ(request(server.port(), "[\"disconnect\"]\n"), reply_line(true, "\"OpenVPN stopped\""));
  EXPECT_TRUE(process_gone(*pid));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(ProcessTest, OnlyTheConfiguredProgramIsStarted) {
  Server server;
  const std::string config = profile("p", "wait");
  const auto link = dir_ / "link-to-openvpn";
  std::filesystem::create_symlink(QVH_FAKE_OPENVPN, link);
  const std::filesystem::path fixture = QVH_FAKE_OPENVPN;
  const std::string dotted = (fixture.parent_path() / "." / fixture.filename()).string();
  // Named by its own path as text, or by the bare name.
  for (const std::string& program : {std::string(QVH_FAKE_OPENVPN), std::string("openvpn"), std::string("OPENVPN.EXE"),
                                     dotted}) {
    const std::string program_log = log("started");
    EXPECT_TRUE(started_pid(request(server.port(), connect_request(program, config, auth_.string(), program_log))))
        << program;
  }
  const std::string running = request(server.port(), "[\"status\"]\n");
  ASSERT_EQ(running.rfind(reply_line(true, "\"running\"", "").substr(0, 36), 0), 0u) << running;
  // Another program, a link to the configured one (nothing is opened to
  // decide), a relative name, a missing file, a folder: refused, and the
  // OpenVPN that runs is left as it is.
  const auto other = dir_ / "other-program";
  std::filesystem::copy_file(QVH_FAKE_OPENVPN, other);
  for (const std::string& program : {other.string(), link.string(), std::string("true"), std::string("fake_openvpn"),
                                     (dir_ / "missing").string(), dir_.string() + "/", std::string()}) {
    EXPECT_EQ(request(server.port(), connect_request(program, config, auth_.string(), log("refused"))),
              reply_line(false, json_string("Failed to start OpenVPN: program not allowed: " + program)))
        << program;
  }
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), running);
  EXPECT_EQ(request(server.port(),
                    "{\"cmd\":\"connect\",\"openvpn\":\"a\\u0000b\",\"config\":\"c\",\"auth\":\"a\",\"log\":\"l\"}\n"),
            reply_line(false, "\"Failed to start OpenVPN: program path contains a NUL character\""));

  // A configured program that is not there: a bare name asks for it, and
  // the system says why it cannot start.
  Server missing({}, (dir_ / "missing").string());
  EXPECT_EQ(request(missing.port(), connect_request("openvpn", config, auth_.string(), log("m"))),
            reply_line(false, "\"Failed to start OpenVPN: No such file or directory (os error 2)\""));
  // None configured: every connect is refused.
  Server unconfigured({}, std::nullopt);
  for (const std::string& program : {std::string("openvpn"), std::string(QVH_FAKE_OPENVPN)}) {
    EXPECT_EQ(request(unconfigured.port(), connect_request(program, config, auth_.string(), log("u"))),
              reply_line(false, "\"Failed to start OpenVPN: no OpenVPN program is configured\""));
  }
}

TEST_F(ProcessTest, ProfilesAndFilesThatCouldActWithTheServicesRightsAreRefused) {
  Server server;
  const std::string good = profile("good", "wait");
  const auto link = dir_ / "link.txt";
  std::filesystem::create_symlink(auth_, link);
  const auto hard_link = dir_ / "hard.txt";
  write_file(dir_ / "two-names.txt", "u\np\n");
  std::filesystem::create_hard_link(dir_ / "two-names.txt", hard_link);
  std::filesystem::create_hard_link(dir_ / "two-names.txt", dir_ / "hard.log");
  const auto linked_log = dir_ / "linked.log";
  std::filesystem::create_symlink(dir_ / "elsewhere.log", linked_log);
  const auto big_auth = dir_ / "big.txt";
  write_file(big_auth, std::string(kMaxCredentialsBytes + 1, 'x'));
  const auto big_profile = dir_ / "big.ovpn";
  write_file(big_profile, std::string(kMaxProfileBytes + 1, '#'));
  const std::string fifo = (dir_ / "fifo.ovpn").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto stats = dir_ / "stats";
  auto refused = [](const std::string& why) { return "Refusing OpenVPN profile: " + why; };
  struct Case {
    std::string config, auth, log, message;
  };
  const std::string a = auth_.string();
  const std::vector<Case> table = {
      {profile("up", "wait\nup /tmp/x.sh"), a, log("l"), refused("the directive \"up\" would run a program or load code.")},
      {profile("inline", "wait\n<plugin>\nx\n</plugin>"), a, log("l"),
       refused("the directive \"plugin\" would run a program or load code.")},
      {profile("setenv", "wait\nsetenv opt --Route-Up x"), a, log("l"),
       refused("the directive \"route-up\" would run a program or load code.")},
      {profile("memstats", "wait\nmemstats " + stats.string()), a, log("l"),
       refused("the directive \"memstats\" on line 2 is not allowed.")},
      {profile("mgmt", "wait\nmanagement 127.0.0.1 7505"), a, log("l"),
       refused("the directive \"management\" would open a control port outside the program.")},
      {profile("proxy", "wait\nhttp-proxy 127.0.0.1 8080 " + a + " basic"), a, log("l"),
       refused("the directive \"http-proxy\" on line 2 names a file, which is not allowed.")},
      {profile("ca", "wait\nca " + a), a, log("l"),
       refused("the directive \"ca\" on line 2 names a file; its key material must be inline.")},
      {big_profile.string(), a, log("l"), "profile too large: more than 1048576 bytes"},
      {fifo, a, log("l"), "profile not allowed: " + fifo + " (not a regular file)"},
      {"relative.ovpn", a, log("l"), "profile not allowed: relative.ovpn (not a full path)"},
      {"", a, log("l"), "profile path is empty"},
      {good, link.string(), log("l"), "credentials file not allowed: " + link.string() + " (a symbolic link)"},
      {good, hard_link.string(), log("l"),
       "credentials file not allowed: " + hard_link.string() + " (a file with more than one name)"},
      {good, big_auth.string(), log("l"), "credentials file not allowed: " + big_auth.string() + " (larger than 4096 bytes)"},
      {good, dir_.string(), log("l"), "credentials file not allowed: " + dir_.string() + " (not a regular file)"},
      {good, "", log("l"), "credentials file path is empty"},
      {good, a, (dir_ / "l.txt").string(), "log file not allowed: " + (dir_ / "l.txt").string() + " (its name does not end in .log)"},
      {good, a, linked_log.string(), "log file not allowed: " + linked_log.string() + " (a symbolic link)"},
      {good, a, (dir_ / "hard.log").string(),
       "log file not allowed: " + (dir_ / "hard.log").string() + " (a file with more than one name)"},
      {good, a, "", "log file path is empty"},
  };
  for (const auto& c : table) {
    EXPECT_EQ(request(server.port(), connect_request(QVH_FAKE_OPENVPN, c.config, c.auth, c.log)),
              reply_line(false, json_string("Failed to start OpenVPN: " + c.message)));
  }
  EXPECT_TRUE(files_in(server.copies()).empty());
  EXPECT_FALSE(std::filesystem::exists(stats));
  // Neither the link's target nor the file behind another name was written.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere.log"));
  EXPECT_EQ(read_file(hard_link), "u\np\n");
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), reply_line(true, "\"stopped\""));
}

// Profiles in the forms providers ship, with their key material inline.
TEST_F(ProcessTest, OrdinaryClientProfilesStartOpenvpn) {
  Server server;
  const std::vector<std::string> bodies = qvpn::openvpn_profile::samples::ordinary_profiles();
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    const std::string reply = request(server.port(), connect_request(QVH_FAKE_OPENVPN,
                                                                     profile("ordinary" + std::to_string(k), "wait\n" + bodies[k]),
                                                                     auth_.string(), log("ordinary")));
    EXPECT_EQ(reply.rfind("{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":", 0), 0u) << reply;
  }
  EXPECT_EQ(request(server.port(), "[\"disconnect\"]\n"), reply_line(true, "\"OpenVPN stopped\""));
}

TEST(ConnectFiles, CopiesLeftByAnEarlierRunAreRemovedAndTheFolderMustBeOwn) {
  const auto dir = make_temp_dir("qvh-copies");
  posix::PosixConnectFiles files(dir.string());
  ASSERT_EQ(files.prepare(), std::nullopt);
  CopyResult kept = files.write_copy(FileUse::Profile, "client\n");
  ASSERT_TRUE(kept.copy) << kept.error;
  EXPECT_EQ(read_file(kept.copy->path()), "client\n");
  CopyResult credentials = files.write_copy(FileUse::Credentials, "u\np\n");
  ASSERT_TRUE(credentials.copy) << credentials.error;
  write_file(dir / "unrelated.txt", "x");
  files.remove_copies();
  EXPECT_EQ(files_in(dir), (std::vector<std::filesystem::path>{dir / "unrelated.txt"}));
  // A folder others may enter is not used.
  std::filesystem::permissions(dir, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
  posix::PosixConnectFiles open_folder(dir.string());
  EXPECT_EQ(open_folder.prepare(), "the service's folder " + dir.string() + " is not its own");
  EXPECT_EQ(open_folder.write_copy(FileUse::Profile, "client\n").error, "the service's folder is not ready");
  std::filesystem::remove_all(dir);
}

TEST_F(ProcessTest, TwoConcurrentConnectsLeaveExactlyOneTrackedProcess) {
  Server server;
  std::string replies[2];
  const std::string config = profile("w", "wait");
  std::thread a([&] { replies[0] = request(server.port(), connect_request(QVH_FAKE_OPENVPN, config, auth_.string(), log("a"))); });
  std::thread b([&] { replies[1] = request(server.port(), connect_request(QVH_FAKE_OPENVPN, config, auth_.string(), log("b"))); });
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
  EXPECT_EQ(files_in(server.copies()).size(), 2u);
}

}  // namespace
}  // namespace qvh

// --- Clients with rights of their own (the test must run as root) ----------

namespace qvh {
namespace {

// The unprivileged account the clients of these tests run as.
struct Nobody {
  uid_t uid = 0;
  gid_t gid = 0;
  bool found = false;
  Nobody() {
    if (const passwd* pw = ::getpwnam("nobody")) {
      uid = pw->pw_uid;
      gid = pw->pw_gid;
      found = true;
    }
  }
};

// Why these tests cannot run here, or nothing.
std::optional<std::string> cannot_act_as_nobody(const Nobody& nobody) {
  if (::geteuid() != 0) return "not run as root: a client with rights of its own cannot be made";
  if (!nobody.found) return "there is no user nobody";
  return std::nullopt;
}

// Runs `body` in a child process with nobody's rights (and `groups` as its
// supplementary groups) and returns what it wrote to the pipe it is given.
std::string as_nobody(const Nobody& nobody, const std::function<void(int out)>& body,
                      const std::vector<gid_t>& groups = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(nobody.gid) != 0 || ::setuid(nobody.uid) != 0) {
      _exit(1);
    }
    body(fds[1]);
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return out;
}

// Writes `text` to the pipe `out`.
void tell(int out, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(out, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Sends `line` to the service and writes the reply to `out`.
void ask(std::uint16_t port, const std::string& line, int out) { tell(out, request(port, line)); }

// A dual-stack IPv6 socket connected to the service as ::ffff:127.0.0.1.
int connect_mapped(std::uint16_t port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(port);
  ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listening socket of this process's on loopback, dual-stack for
// AF_INET6, on a free port.
std::pair<int, std::uint16_t> listen_loopback(int family) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *in;
  } else {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_family = AF_INET6;
    len = sizeof(sockaddr_in6);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 4) != 0) return {fd, 0};
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return {fd, ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)};
}

TEST(KernelSocketRow, OnlyAConnectedSocketOfExactlyTheEndsAskedForIsFound) {
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  auto [service, service_port] = listen_loopback(AF_INET);
  ASSERT_NE(service_port, 0);
  // A client's socket that is connected: found, with its owner.
  const int client = testing::connect_loopback(service_port);
  ASSERT_GE(client, 0);
  sockaddr_in own{};
  socklen_t own_len = sizeof own;
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
  std::string error;
  auto row = posix::kernel_socket_row(AF_INET, {loopback, ntohs(own.sin_port)}, {loopback, service_port}, error);
  ASSERT_TRUE(row) << error;
  EXPECT_NE(row->socket, 0u);
  EXPECT_EQ(row->owner, ::geteuid());
  // A listener (this process's, root's when run as root) on the local end
  // of a connection that does not exist is nobody's client socket, in
  // either table.
  for (int family : {AF_INET, AF_INET6}) {
    auto [listener, port] = listen_loopback(family);
    ASSERT_NE(port, 0);
    for (int asked : {AF_INET, AF_INET6}) {
      error.clear();
      EXPECT_FALSE(posix::kernel_socket_row(asked, {loopback, port}, {loopback, service_port}, error))
          << "listener of family " << family << ", asked in table " << asked;
      EXPECT_EQ(error, "");
    }
    ::close(listener);
  }
  ::close(client);
  ::close(service);
}

// As ask, over a dual-stack socket.
void ask_mapped(std::uint16_t port, const std::string& line, int out) {
  const int fd = connect_mapped(port);
  if (fd < 0) return tell(out, "<connect failed>");
  testing::send_all(fd, line);
  tell(out, testing::read_all(fd));
  ::close(fd);
}

// Puts `fd` in flight on the unix socket `through`.
void send_in_flight(int through, int fd) {
  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &io;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ::sendmsg(through, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A group id that no group of the user database has, so nobody is no member of it.
gid_t group_nobody_is_in() {
  gid_t g = 4242;
  while (::getgrgid(g)) ++g;
  return g;
}

class ClientRightsTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    if (auto why = cannot_act_as_nobody(nobody_)) GTEST_SKIP() << *why;
    // The client's own folder and files.
    ASSERT_EQ(::chown(dir_.c_str(), nobody_.uid, nobody_.gid), 0);
    ASSERT_EQ(::chown(auth_.c_str(), nobody_.uid, nobody_.gid), 0);
    // Files of root's that the client may not read or write.
    root_dir_ = make_temp_dir("qvh-root");
    ::chmod(root_dir_.c_str(), 0755);
    secret_ = root_dir_ / "secret.txt";
    write_file(secret_, "root\nsecret\n");
    root_log_ = root_dir_ / "root.log";
    write_file(root_log_, "root's own log\n");
    for (const auto& f : {secret_, root_log_}) ::chmod(f.c_str(), 0600);
  }
  void TearDown() override {
    if (!root_dir_.empty()) std::filesystem::remove_all(root_dir_);
    ProcessTest::TearDown();
  }
  // A profile of the client's own.
  std::string own_profile(const std::string& name, const std::string& behaviour) {
    const std::string path = profile(name, behaviour);
    EXPECT_EQ(::chown(path.c_str(), nobody_.uid, nobody_.gid), 0);
    return path;
  }
  Nobody nobody_;
  std::filesystem::path root_dir_, secret_, root_log_;
};

TEST_F(ClientRightsTest, RootOnlyFilesNamedByAClientAreRefusedAndLeftAsTheyWere) {
  Server server;
  const std::string config = own_profile("p", "wait");
  const std::string own_log = log("own");
  const std::vector<std::pair<std::string, std::string>> table = {
      {connect_request(QVH_FAKE_OPENVPN, config, secret_.string(), own_log),
       "cannot read credentials file: Permission denied (os error 13)"},
      {connect_request(QVH_FAKE_OPENVPN, config, auth_.string(), root_log_.string()),
       "cannot open log file: Permission denied (os error 13)"},
      {connect_request(QVH_FAKE_OPENVPN, secret_.string(), auth_.string(), own_log),
       "cannot read profile: Permission denied (os error 13)"},
  };
  for (const auto& [line, message] : table) {
    EXPECT_EQ(as_nobody(nobody_, [&](int out) { ask(server.port(), line, out); }),
              reply_line(false, json_string("Failed to start OpenVPN: " + message)));
  }
  EXPECT_EQ(read_file(secret_), "root\nsecret\n");
  EXPECT_EQ(read_file(root_log_), "root's own log\n");
  EXPECT_FALSE(std::filesystem::exists(own_log));
  EXPECT_TRUE(files_in(server.copies()).empty());

  // The client's own files work as before; the log it gets is its own.
  const std::string reply =
      as_nobody(nobody_, [&](int out) { ask(server.port(), connect_request("openvpn", config, auth_.string(), own_log), out); });
  ASSERT_TRUE(started_pid(reply)) << reply;
  ASSERT_TRUE(eventually([&] { return recorded(own_log).second.size() == 21; }));
  struct stat st {};
  ASSERT_EQ(::stat(own_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_.uid);
  EXPECT_EQ(read_file(recorded(own_log).second[15]), read_file(auth_));
}

TEST_F(ClientRightsTest, ALogSwappedForALinkWhenTheProfileIsOpenedLeavesTheRootFileAlone) {
  Server server;
  const std::string config = own_profile("p", "wait");
  const std::string own_log = log("swapped");
  write_file(own_log, "");
  ASSERT_EQ(::chown(own_log.c_str(), nobody_.uid, nobody_.gid), 0);
  // The service's open of the profile waits until the test allows it, as an
  // opportunistic lock holds it on Windows.
  const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fan, 0);
  ASSERT_EQ(::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, config.c_str()), 0);
  std::string reply;
  std::thread client([&] {
    reply = as_nobody(nobody_, [&](int out) {
      ask(server.port(), connect_request("openvpn", config, auth_.string(), own_log), out);
    });
  });
  bool held_open = false;
  pollfd p{fan, POLLIN, 0};
  fanotify_event_metadata held{};
  if (::poll(&p, 1, 10000) == 1 && ::read(fan, &held, sizeof held) == static_cast<ssize_t>(sizeof held)) {
    held_open = true;
    // While the open waits, the client puts a link to root's log in place of its own.
    as_nobody(nobody_, [&](int) {
      const std::string staged = own_log + ".staged";
      if (::symlink(root_log_.c_str(), staged.c_str()) == 0) ::rename(staged.c_str(), own_log.c_str());
    });
    EXPECT_TRUE(std::filesystem::is_symlink(own_log));
    fanotify_response answer{held.fd, FAN_ALLOW};
    EXPECT_EQ(::write(fan, &answer, sizeof answer), static_cast<ssize_t>(sizeof answer));
    ::close(held.fd);
  }
  // An open still waiting is allowed as the group closes.
  ::close(fan);
  client.join();
  ASSERT_TRUE(held_open) << "the profile was not opened";
  EXPECT_EQ(reply, reply_line(false, json_string("Failed to start OpenVPN: log file not allowed: " + own_log +
                                                 " (a symbolic link)")));
  EXPECT_EQ(read_file(root_log_), "root's own log\n");
  EXPECT_TRUE(files_in(server.copies()).empty());
  std::filesystem::remove(own_log);
}

TEST_F(ProcessTest, AConnectWhoseProfileIsHeldOpenIsAnsweredAtItsDeadlineAndFreed) {
  if (::geteuid() != 0) GTEST_SKIP() << "not run as root: the profile's open cannot be held (fanotify)";
  ServiceLimits limits;
  limits.connect_files_limit = std::chrono::milliseconds(500);
  Server server(limits);
  const std::string config = profile("held", "wait");
  // Every open of the profile waits until the test allows it, as an
  // opportunistic lock holds it on Windows.
  const int fan = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fan, 0);
  ASSERT_EQ(::fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, config.c_str()), 0);
  std::atomic<bool> released{false}, done{false};
  std::atomic<int> held_opens{0};
  std::thread holder([&] {
    std::vector<int> waiting;
    while (!done) {
      pollfd p{fan, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        alignas(fanotify_event_metadata) char buf[4096];
        ssize_t n = ::read(fan, buf, sizeof buf);
        for (auto* e = reinterpret_cast<fanotify_event_metadata*>(buf); n > 0 && FAN_EVENT_OK(e, n);
             e = FAN_EVENT_NEXT(e, n)) {
          waiting.push_back(e->fd);
          ++held_opens;
        }
      }
      if (!released) continue;
      for (int fd : waiting) {
        fanotify_response answer{fd, FAN_ALLOW};
        ::write(fan, &answer, sizeof answer);
        ::close(fd);
      }
      waiting.clear();
    }
  });
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(request(server.port(), connect_request(QVH_FAKE_OPENVPN, config, auth_.string(), log("held"))),
            reply_line(false, "\"Failed to start OpenVPN: the client's files were not read within 500 milliseconds\""));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(held_opens.load(), 1);
  // The connection is gone and its thread free; the read still holds one of
  // this client's slots.
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), reply_line(true, "\"stopped\""));
  EXPECT_EQ(server.state().clients.held("uid 0"), 1u);
  released = true;
  // The late read's slot is given back; it made no copies and no log, and
  // nothing was started from it.
  EXPECT_TRUE(eventually([&] { return server.state().clients.held("uid 0") == 0; }));
  EXPECT_TRUE(files_in(server.copies()).empty());
  EXPECT_FALSE(std::filesystem::exists(log("held")));
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), reply_line(true, "\"stopped\""));
  done = true;
  holder.join();
  ::close(fan);
}

TEST_F(ClientRightsTest, AClientOnADualStackSocketIsIdentifiedAndServedLikeAnIpv4One) {
  Server server;
  const std::string config = own_profile("p", "wait");
  const std::string own_log = log("own");
  EXPECT_EQ(as_nobody(nobody_, [&](int out) { ask_mapped(server.port(), "[\"status\"]\n", out); }),
            reply_line(true, "\"stopped\""));
  // With its own rights: root's file is refused, its own are used.
  EXPECT_EQ(as_nobody(nobody_,
                      [&](int out) {
                        ask_mapped(server.port(), connect_request("openvpn", config, secret_.string(), own_log), out);
                      }),
            reply_line(false, "\"Failed to start OpenVPN: cannot read credentials file: Permission denied (os error 13)\""));
  const std::string reply = as_nobody(nobody_, [&](int out) {
    ask_mapped(server.port(), connect_request("openvpn", config, auth_.string(), own_log), out);
  });
  ASSERT_TRUE(started_pid(reply)) << reply;
  ASSERT_TRUE(eventually([&] { return recorded(own_log).second.size() == 21; }));
  struct stat st {};
  ASSERT_EQ(::stat(own_log.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody_.uid);
}

TEST_F(ClientRightsTest, AFloodOfUnidentifiedAndDualStackConnectionsDoesNotKeepRootsStatusWaiting) {
  ServiceLimits limits;
  // The drain after a reply as long as it can be: a connection that waited
  // in it would hold its thread longer than the status may take.
  limits.linger_limit = limits.reply_limit;
  Server server(limits);
  int stop_pipe[2];
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
  std::thread flood([&] {
    as_nobody(nobody_, [&](int) {
      ::close(stop_pipe[1]);
      using Clock = std::chrono::steady_clock;
      // About 200 a second of connections that no process holds: each is
      // connected without waiting, put in flight into a socket pair that
      // nobody reads, and closed here. A pair is let go after three seconds,
      // its sockets with it, so that what is in flight stays within the
      // account's limit.
      struct Pair {
        Clock::time_point made;
        int ends[2];
      };
      std::deque<Pair> pairs;
      // And 40 dual-stack connections that send nothing, each opened again
      // as soon as the service closes it.
      std::vector<pollfd> fds;
      for (int k = 0; k < 40; ++k) fds.push_back({connect_mapped(server.port()), POLLIN, 0});
      fds.push_back({stop_pipe[0], POLLIN, 0});
      for (;;) {
        const auto now = Clock::now();
        if (pairs.empty() || now - pairs.back().made > std::chrono::seconds(1)) {
          Pair p{now, {-1, -1}};
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.ends) == 0) pairs.push_back(p);
        }
        while (!pairs.empty() && now - pairs.front().made > std::chrono::seconds(3)) {
          ::close(pairs.front().ends[0]);
          ::close(pairs.front().ends[1]);
          pairs.pop_front();
        }
        for (int k = 0; k < 2 && !pairs.empty(); ++k) {
          const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
          sockaddr_in addr{};
          addr.sin_family = AF_INET;
          addr.sin_port = htons(server.port());
          addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
          send_in_flight(pairs.back().ends[0], fd);
          ::close(fd);
        }
        ::poll(fds.data(), fds.size(), 10);
        if (fds.back().revents) break;
        for (std::size_t k = 0; k + 1 < fds.size(); ++k) {
          if (fds[k].fd >= 0 && !fds[k].revents) continue;
          if (fds[k].fd >= 0) ::close(fds[k].fd);
          fds[k].fd = connect_mapped(server.port());
        }
      }
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Root's status, from its connect to its reply, while the flood goes on.
  const auto asked = std::chrono::steady_clock::now();
  auto answer = std::async(std::launch::async, [&] { return request(server.port(), "{\"cmd\":\"status\"}\n"); });
  const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "root's status was not answered within 10 s of its connect";
  if (answered) {
    EXPECT_EQ(answer.get(), reply_line(true, "\"stopped\""));
  }
  std::printf("status answered after %lld ms during the flood\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ::close(stop_pipe[1]);
  flood.join();
  ::close(stop_pipe[0]);
}

TEST_F(ClientRightsTest, AGroupLentByASetGroupIdProgramOrHeldOutsideTheUserDatabaseIsNotTheClients) {
  Server server;
  const gid_t lent = group_nobody_is_in();
  // A file of that group's, which the group may read.
  const auto group_file = root_dir_ / "group.txt";
  write_file(group_file, "root\nsecret\n");
  ASSERT_EQ(::chown(group_file.c_str(), 0, lent), 0);
  ASSERT_EQ(::chmod(group_file.c_str(), 0640), 0);
  // A program root installed set-group-id to that group.
  const auto holder = root_dir_ / "holder";
  std::filesystem::copy_file(QVH_SOCKET_HOLDER, holder);
  ASSERT_EQ(::chown(holder.c_str(), 0, lent), 0);
  ASSERT_EQ(::chmod(holder.c_str(), 02755), 0);
  const std::string config = own_profile("p", "wait");
  std::string line = connect_request(QVH_FAKE_OPENVPN, config, group_file.string(), log("l"));
  line.pop_back();  // the holder ends it
  // The set-group-id program alone holds its socket: it is not believed, so
  // the connection is nobody's.
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(as_nobody(nobody_,
                      [&](int out) {
                        ::dup2(out, 1);
                        ::execl(holder.c_str(), holder.c_str(), port.c_str(), line.c_str(), nullptr);
                      }),
            reply_line(false, "\"Failed to identify the client: no process of the connection's owner holds it\""));
  // A process of the account's that holds the group, which the user
  // database does not give the account: it acts with the account's own groups.
  EXPECT_EQ(as_nobody(nobody_, [&](int out) { ask(server.port(), line + "\n", out); }, {lent}),
            reply_line(false, "\"Failed to start OpenVPN: cannot read credentials file: Permission denied (os error 13)\""));
  EXPECT_TRUE(files_in(server.copies()).empty());
  EXPECT_EQ(request(server.port(), "[\"status\"]\n"), reply_line(true, "\"stopped\""));
}

TEST_F(ClientRightsTest, OneFloodingClientDoesNotKeepAnotherClientsStatusWaiting) {
  Server server;
  std::atomic<bool> stop{false};
  // One process of nobody's opens 200 silent connections and opens each
  // again as soon as the service closes it.
  int stop_pipe[2];
  ASSERT_EQ(::pipe2(stop_pipe, O_CLOEXEC), 0);
  std::thread flood([&] {
    as_nobody(nobody_, [&](int out) {
      ::close(stop_pipe[1]);
      std::vector<pollfd> fds;
      for (int k = 0; k < 200; ++k) fds.push_back({testing::connect_loopback(server.port()), POLLIN, 0});
      fds.push_back({stop_pipe[0], POLLIN, 0});
      tell(out, "flooding\n");
      for (;;) {
        ::poll(fds.data(), fds.size(), 1000);
        if (fds.back().revents) break;
        for (std::size_t k = 0; k + 1 < fds.size(); ++k) {
          if (fds[k].fd >= 0 && !fds[k].revents) continue;
          if (fds[k].fd >= 0) ::close(fds[k].fd);
          fds[k].fd = testing::connect_loopback(server.port());
        }
      }
    });
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto asked = std::chrono::steady_clock::now();
  const int fd = testing::connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  testing::send_all(fd, "{\"cmd\":\"status\"}\n");
  EXPECT_EQ(testing::read_all(fd, 10000), reply_line(true, "\"stopped\""));
  std::printf("status answered after %lld ms during the flood\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  ::close(fd);
  ::close(stop_pipe[1]);
  flood.join();
  ::close(stop_pipe[0]);
}

}  // namespace
}  // namespace qvh
