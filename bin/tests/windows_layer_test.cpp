// The Windows layer (run under wine in CI): argument quoting through
// CreateProcessW, the tree kill, program lookup, and the core over Winsock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "service.hpp"
#include "win_platform.hpp"

namespace qvh {
namespace {

using namespace std::chrono_literals;

std::string here() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return win::narrow(path.substr(0, path.find_last_of(L"\\/") + 1));
}

std::string fixture() { return here() + "qvh_fake_openvpn.exe"; }

std::string temp_file(const std::string& name) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, buf);
  return win::narrow(std::wstring(buf, n)) + name;
}

std::vector<std::string> recorded_args(const std::string& log) {
  std::ifstream in(log, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t pos = content.find('\n');
  if (pos == std::string::npos) return args;
  ++pos;
  while (pos < content.size()) {
    const auto colon = content.find(':', pos);
    if (colon == std::string::npos) break;
    const std::size_t len = std::stoul(content.substr(pos, colon - pos));
    args.push_back(content.substr(colon + 1, len));
    pos = colon + 1 + len + 1;
  }
  return args;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

TEST(WindowsProcess, ArgumentsArriveUnchangedAndTheTreeKillEndsTheChild) {
  win::WinProcessControl processes;
  const std::string log = temp_file("qvh quoting log.txt");
  DeleteFileW(win::widen(log).c_str());
  const std::vector<std::string> args = {"--config", "wait",     "",          "a b",          "say \"hi\"",
                                         "trail\\",  "sp ace\\", "\\\\s\\sh", "tab\there",    "q\"\"q",
                                         "\\\"",     "--log",    log};
  StartResult started = processes.start(fixture(), args);
  ASSERT_TRUE(started.child) << started.error;
  ASSERT_TRUE(eventually([&] { return recorded_args(log).size() == args.size(); }));
  EXPECT_EQ(recorded_args(log), args);
  EXPECT_EQ(started.child->probe(), ChildProcess::Probe::Running);
  processes.kill_tree(started.child->pid());
  started.child->terminate();
  started.child->wait();
  EXPECT_EQ(started.child->probe(), ChildProcess::Probe::Exited);
  DeleteFileW(win::widen(log).c_str());
}

TEST(WindowsProcess, LookupFailuresNameTheirCause) {
  win::WinProcessControl processes;
  const std::vector<std::pair<std::string, std::string>> table = {
      {"no-such-openvpn-program-here", "program not found"},
      {"", "program path has no file name"},
      {"C:\\some\\dir\\", "program path has no file name"},
  };
  for (const auto& [program, message] : table) {
    StartResult r = processes.start(program, {});
    EXPECT_FALSE(r.child);
    EXPECT_EQ(r.error, message) << program;
  }
  StartResult missing = processes.start("C:\\no\\such\\dir\\openvpn.exe", {});
  EXPECT_FALSE(missing.child);
  EXPECT_NE(missing.error.find(" (os error "), std::string::npos) << missing.error;
  // A bare name is found in the system directory.
  StartResult found = processes.start("cmd", {"/c", "exit", "0"});
  ASSERT_TRUE(found.child) << found.error;
  found.child->wait();
}

TEST(WindowsErrors, SystemTextWithCode) {
  const std::string text = win::os_error_text(10048);
  EXPECT_GT(text.size(), std::string(" (os error 10048)").size());
  EXPECT_EQ(text.substr(text.size() - 17), " (os error 10048)");
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

std::string talk(std::uint16_t port, const std::string& line) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return "<connect failed>";
  }
  send(s, line.data(), static_cast<int>(line.size()), 0);
  std::string out;
  DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  char buf[1024];
  for (;;) {
    const int n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  closesocket(s);
  return out;
}

TEST(WindowsService, CoreOverWinsockWithTheFixture) {
  win::WinNetwork network(0);
  win::WinProcessControl processes;
  win::WinSleeper sleeper;
  win::StderrDiagnostics diagnostics;
  auto state = std::make_shared<HelperState>(processes);
  ListenResult listening = network.listen(kListenBacklog);
  ASSERT_TRUE(listening.listener) << listening.error;
  ASSERT_FALSE(listening.listener->set_nonblocking());
  std::atomic<bool> stop{false};
  std::thread loop([&] { run_accept_loop(*listening.listener, stop, state, sleeper, diagnostics); });
  const std::uint16_t port = network.bound_port();

  EXPECT_EQ(talk(port, "{\"cmd\":\"status\"}\r\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  EXPECT_EQ(talk(port, "{\"cmd\":\"stop\"}\n"),
            "{\"ok\":false,\"message\":\"Invalid request JSON: unknown variant `stop`, expected one of `connect`, "
            "`disconnect`, `status` at line 1 column 13\",\"pid\":null}\n");
  std::string program;
  for (char c : fixture()) {
    if (c == '\\') program.push_back('\\');
    program.push_back(c);
  }
  const std::string log = temp_file("qvh-service-log.txt");
  std::string log_json;
  for (char c : log) {
    if (c == '\\') log_json.push_back('\\');
    log_json.push_back(c);
  }
  const std::string reply =
      talk(port, "[\"connect\",\"" + program + "\",\"wait\",\"C:\\\\a b\\\\\",\"" + log_json + "\"]\n");
  const std::string prefix = "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  const std::string pid = reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"running\",\"pid\":" + pid + "}\n");
  ASSERT_TRUE(eventually([&] { return recorded_args(log).size() == 11; }));
  EXPECT_EQ(recorded_args(log)[3], "C:\\a b\\");
  EXPECT_EQ(talk(port, "[\"disconnect\"]\n"), "{\"ok\":true,\"message\":\"OpenVPN stopped\",\"pid\":null}\n");
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");

  stop = true;
  loop.join();
  stop_openvpn_final(*state);
  DeleteFileW(win::widen(log).c_str());
}

}  // namespace
}  // namespace qvh
