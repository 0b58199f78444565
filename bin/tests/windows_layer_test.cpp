// The Windows layer (run under wine in CI): argument quoting through
// CreateProcessW, the tree kill, program lookup, and the core over Winsock.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include "json_string.hpp"
#include "loopback_service.hpp"
#include "service.hpp"
#include "stream_end.hpp"
#include "win_platform.hpp"

namespace qvh {
namespace {

using namespace std::chrono_literals;
using testing::StreamEnd;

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

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> recorded_args(const std::string& log) {
  const std::string content = read_file(log);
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

// Sends `line`, then reads until the service ends the stream; `end`, if
// given, tells how it ended.
std::string talk(std::uint16_t port, const std::string& line, StreamEnd* end = nullptr) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return "<connect failed>";
  }
  for (std::size_t sent = 0; sent < line.size();) {
    const int n = send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  char buf[1024];
  StreamEnd how = StreamEnd::Closed;
  for (;;) {
    const int n = recv(s, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      how = WSAGetLastError() == WSAETIMEDOUT ? StreamEnd::TimedOut : StreamEnd::Reset;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (end) *end = how;
  closesocket(s);
  return out;
}

using testing::json_string;

using WinLoopbackService = testing::LoopbackService<win::WinNetwork, win::WinProcessControl, win::WinSleeper,
                                                   win::StderrDiagnostics>;

// The core's accept loop over Winsock on a free loopback port, in this process.
class LoopbackService : public WinLoopbackService {
 public:
  explicit LoopbackService(ServiceLimits limits = {}) : WinLoopbackService(limits, std::uint16_t{0}) {}
};

// A fresh directory under the temporary directory.
std::string temp_dir(const std::string& name) {
  const std::string dir = temp_file(name + "-" + std::to_string(GetCurrentProcessId()));
  CreateDirectoryW(win::widen(dir).c_str(), nullptr);
  return dir;
}

TEST(WindowsProcess, TheTreeKillRunsTaskkillByItsFullPathWithTheBuiltCommandLine) {
  const win::TaskkillCommand built = win::taskkill_command(L"C:\\windows\\system32", 4294967295u);
  EXPECT_EQ(built.application, L"C:\\windows\\system32\\taskkill.exe");
  EXPECT_EQ(built.command_line, "\"C:\\windows\\system32\\taskkill.exe\" /PID 4294967295 /T /F");
  EXPECT_EQ(win::taskkill_command(L"C:\\Win Dir\\", 4).command_line, "\"C:\\Win Dir\\taskkill.exe\" /PID 4 /T /F");

  // A stand-in taskkill in a directory of its own records the command line
  // that reached it: run by its full path, quoted, with the tree kill's
  // arguments.
  const std::string dir = temp_dir("qvh-taskkill");
  const std::string stand_in = dir + "\\taskkill.exe";
  ASSERT_TRUE(CopyFileW(win::widen(fixture()).c_str(), win::widen(stand_in).c_str(), FALSE));
  win::WinProcessControl processes(win::widen(dir));
  StartResult started = processes.start(fixture(), {"--config", "wait"});
  ASSERT_TRUE(started.child) << started.error;
  const std::uint32_t pid = started.child->pid();
  processes.kill_tree(pid);
  EXPECT_EQ(read_file(stand_in + ".cmdline"), "\"" + stand_in + "\" /PID " + std::to_string(pid) + " /T /F");
  started.child->terminate();
  started.child->wait();
  EXPECT_EQ(started.child->probe(), ChildProcess::Probe::Exited);
  DeleteFileW(win::widen(stand_in + ".cmdline").c_str());
  DeleteFileW(win::widen(stand_in).c_str());
  RemoveDirectoryW(win::widen(dir).c_str());
}

// Sets an environment variable for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.emplace(n, L'\0');
      old_->resize(GetEnvironmentVariableW(name, old_->data(), n));
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsProcess, ABareNameIsNeverLookedUpInTheCurrentDirectory) {
  const std::string dir = temp_dir("qvh-cwd");
  const std::string program = dir + "\\qvh-cwd-probe.exe";
  ASSERT_TRUE(CopyFileW(win::widen(fixture()).c_str(), win::widen(program).c_str(), FALSE));
  wchar_t old_cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(win::widen(dir).c_str()));
  win::WinProcessControl processes;
  {
    // Relative entries in PATH name the current directory too.
    ScopedVariable path(L"PATH", L".;.\\;sub\\..;C:\\no-such-dir");
    for (const std::string name : {"qvh-cwd-probe", "qvh-cwd-probe.exe"}) {
      StartResult r = processes.start(name, {"--config", "exit:now"});
      EXPECT_FALSE(r.child) << name;
      EXPECT_EQ(r.error, "program not found") << name;
    }
  }
  {
    // The same name in a PATH directory given in full is found.
    ScopedVariable path(L"PATH", win::widen(dir));
    StartResult r = processes.start("qvh-cwd-probe", {"--config", "exit:now"});
    ASSERT_TRUE(r.child) << r.error;
    r.child->wait();
  }
  SetCurrentDirectoryW(old_cwd);
  DeleteFileW(win::widen(program).c_str());
  RemoveDirectoryW(win::widen(dir).c_str());
}

TEST(WindowsService, OpenvpnHoldsNoSocketOfTheService) {
  LoopbackService service;
  ASSERT_TRUE(service.listening());
  const std::string log = temp_file("qvh-sockets-log.txt");
  const std::string sockets = log + ".sockets";
  DeleteFileW(win::widen(sockets).c_str());
  // Control: a socket this process leaves inheritable is one the fixture sees.
  SOCKET control = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in control_addr{};
  control_addr.sin_family = AF_INET;
  control_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int control_len = sizeof control_addr;
  ASSERT_EQ(bind(control, reinterpret_cast<sockaddr*>(&control_addr), sizeof control_addr), 0);
  ASSERT_EQ(getsockname(control, reinterpret_cast<sockaddr*>(&control_addr), &control_len), 0);
  ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(control), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  // The connection that asks for OpenVPN is open while OpenVPN starts.
  const std::string reply =
      talk(service.port(), "[\"connect\"," + json_string(fixture()) + ",\"sockets\",\"\"," + json_string(log) + "]\n");
  ASSERT_EQ(reply.rfind("{\"ok\":true,\"message\":\"OpenVPN started\"", 0), 0u) << reply;
  ASSERT_TRUE(eventually([&] { return read_file(sockets).find("done\n") != std::string::npos; }));
  // Neither the listener nor the accepted connection or its duplicate: all
  // of them have the service's port as their local port.
  std::string held = read_file(sockets);
  held.insert(0, 1, '\n');
  closesocket(control);
  auto line = [](unsigned port) { return std::string(1, '\n').append(std::to_string(port)).append(1, '\n'); };
  EXPECT_NE(held.find(line(ntohs(control_addr.sin_port))), std::string::npos) << held;
  EXPECT_EQ(held.find(line(service.port())), std::string::npos) << held;
  EXPECT_EQ(talk(service.port(), "[\"disconnect\"]\n"), "{\"ok\":true,\"message\":\"OpenVPN stopped\",\"pid\":null}\n");
  DeleteFileW(win::widen(sockets).c_str());
  DeleteFileW(win::widen(log).c_str());
}

TEST(WindowsService, TheReplyToAnOverlongLineIsFollowedByAnOrderlyClose) {
  ServiceLimits limits;
  limits.max_request_line = 64 * 1024;
  LoopbackService service(limits);
  ASSERT_TRUE(service.listening());
  StreamEnd end = StreamEnd::TimedOut;
  // Far more than the cap: a close with the rest unread would reset the
  // connection, and a Windows client drops the reply on a reset.
  EXPECT_EQ(talk(service.port(), std::string(limits.max_request_line + 256 * 1024, 'x'), &end),
            "{\"ok\":false,\"message\":\"Failed to read request: request line longer than 65536 bytes\",\"pid\":null}\n");
  EXPECT_EQ(end, StreamEnd::Closed);
}

TEST(WindowsService, CoreOverWinsockWithTheFixture) {
  LoopbackService service;
  ASSERT_TRUE(service.listening());
  const std::uint16_t port = service.port();

  EXPECT_EQ(talk(port, "{\"cmd\":\"status\"}\r\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  EXPECT_EQ(talk(port, "{\"cmd\":\"stop\"}\n"),
            "{\"ok\":false,\"message\":\"Invalid request JSON: unknown variant `stop`, expected one of `connect`, "
            "`disconnect`, `status` at line 1 column 13\",\"pid\":null}\n");
  const std::string log = temp_file("qvh-service-log.txt");
  const std::string reply = talk(port, "[\"connect\"," + json_string(fixture()) + ",\"wait\"," +
                                           json_string("C:\\a b\\") + "," + json_string(log) + "]\n");
  const std::string prefix = "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  const std::string pid = reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"running\",\"pid\":" + pid + "}\n");
  ASSERT_TRUE(eventually([&] { return recorded_args(log).size() == 11; }));
  EXPECT_EQ(recorded_args(log)[3], "C:\\a b\\");
  EXPECT_EQ(talk(port, "[\"disconnect\"]\n"), "{\"ok\":true,\"message\":\"OpenVPN stopped\",\"pid\":null}\n");
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  DeleteFileW(win::widen(log).c_str());
}

}  // namespace
}  // namespace qvh
