// The Windows layer (run under wine in CI): argument quoting through
// CreateProcessW, the tree kill, program lookup, and the core over Winsock.
#include <gtest/gtest.h>

#include <cstring>

#include <atomic>
#include <fstream>
#include <optional>
#include <tuple>
#include <thread>
#include <vector>

#include "eventually.hpp"
#include "json_string.hpp"
#include "loopback_service.hpp"
#include "service.hpp"
#include "stream_end.hpp"
#include "win_platform.hpp"

#include <aclapi.h>
#include <sddl.h>
#include <ws2tcpip.h>

namespace qvh {
namespace {

using namespace std::chrono_literals;
using testing::StreamEnd;

// Takes the directory of the running executable. The result keeps the trailing separator, so a
// file name can be appended directly; for example, "C:\t\run.exe" gives "C:\t\". If the path has
// no separator, find_last_of gives npos, npos + 1 wraps to 0, and the result is empty.
std::string here() {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n);
  return win::narrow(path.substr(0, path.find_last_of(L"\\/") + 1));
}

// The fixture executable is looked for beside the test binary. Every process test below starts it,
// or a copy of it, and reads back what it records.
std::string fixture() { return here() + "qvh_fake_openvpn.exe"; }

// GetTempPathW returns a path ending in a backslash, so the name is joined on without a separator
// of its own.
std::string temp_file(const std::string& name) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, buf);
  return win::narrow(std::wstring(buf, n)) + name;
}

// A file that cannot be opened reads as an empty string, because a failed stream's iterator
// already equals the end iterator. Callers polling for a file that does not exist yet therefore
// just see no content.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Parses the fixture's record. The first line is skipped, then each argument is stored as
// "<length>:<bytes>" followed by one separator character. For example, "hdr\n3:a b\n0:\n" yields
// {"a b", ""}. A log with no line feed yields nothing. A partly written entry can yield a short
// last argument, which is why callers wait for the expected count first.
std::vector<std::string> recorded_args(const std::string& log) {
  const std::string content = read_file(log);
  std::vector<std::string> args;
  std::size_t pos = content.find('\n');
  if (pos == std::string::npos) return args;
  ++pos;
  while (pos < content.size()) {
    const auto colon = content.find(':', pos);
    if (colon == std::string::npos) break;
    // The length comes first so that arguments holding colons, quotes or line feeds are read back
    // exactly. Text with no leading digits makes std::stoul throw.
    const std::size_t len = std::stoul(content.substr(pos, colon - pos));
    args.push_back(content.substr(colon + 1, len));
    // Skips the argument's bytes plus the one separator that follows them.
    pos = colon + 1 + len + 1;
  }
  return args;
}

using testing::eventually;

// The temporary stream truncates any existing file and closes when the statement ends, so the
// bytes are on disk before the next line runs.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Checks that each argument survives building the command line and being parsed in the child. The
// list covers empty strings, embedded spaces, quotes, tabs and runs of backslashes before quotes
// and at the end.
TEST(WindowsProcess, ArgumentsArriveUnchangedAndTheTreeKillEndsTheChild) {
  win::WinProcessControl processes;
  // The log name contains spaces, so the path argument itself also needs quoting.
  const std::string log = temp_file("qvh quoting log.txt");
  // A log left from an earlier run could otherwise satisfy the count check below before the new
  // child writes anything.
  DeleteFileW(win::widen(log).c_str());
  const std::vector<std::string> args = {"--config", "wait",     "",          "a b",          "say \"hi\"",
                                         "trail\\",  "sp ace\\", "\\\\s\\sh", "tab\there",    "q\"\"q",
                                         "\\\"",     "--log",    log};
  StartResult started = processes.start(fixture(), args);
  ASSERT_TRUE(started.child) << started.error;
  // The child writes its record some time after start, so this polls until every argument is
  // present before comparing them.
  ASSERT_TRUE(eventually([&] { return recorded_args(log).size() == args.size(); }));
  EXPECT_EQ(recorded_args(log), args);
  EXPECT_EQ(started.child->probe(), ChildProcess::Probe::Running);
  // In the service's job, which ends it when the service's process ends.
  ASSERT_TRUE(processes.job());
  // JOBOBJECT_BASIC_PROCESS_ID_LIST holds a single id. The extra array gives the query room for 64
  // ids in all, so it does not fail for lack of space.
  struct {
    JOBOBJECT_BASIC_PROCESS_ID_LIST list;
    ULONG_PTR more[63];
  } members{};
  ASSERT_TRUE(QueryInformationJobObject(processes.job(), JobObjectBasicProcessIdList, &members, sizeof members,
                                        nullptr));
  // Exactly one member shows that the started child, and nothing else, was placed in the job.
  ASSERT_EQ(members.list.NumberOfProcessIdsInList, 1u);
  EXPECT_EQ(members.list.ProcessIdList[0], started.child->pid());
  // After the tree kill, terminate and wait make sure the child has ended before probe is read.
  // Without wait, probe could still report Running.
  processes.kill_tree(started.child->pid());
  started.child->terminate();
  started.child->wait();
  EXPECT_EQ(started.child->probe(), ChildProcess::Probe::Exited);
  DeleteFileW(win::widen(log).c_str());
}

// Declared here because temp_dir is defined further down, after the type alias it sits beside, but
// the client test below already uses it.
std::string temp_dir(const std::string& name);

TEST(WindowsClient, AClientOnADualStackSocketIsFoundLikeAnIpv4One) {
  win::WinNetwork network(0);
  ListenResult listening = network.listen(4);
  ASSERT_TRUE(listening.listener) << listening.error;
  // A dual-stack socket: IPV6_V6ONLY is switched off on the next lines so the IPv6 socket can
  // reach the IPv4 listener.
  SOCKET client = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  DWORD off = 0;
  setsockopt(client, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(network.bound_port());
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1};
  std::memcpy(&addr.sin6_addr, mapped, sizeof mapped);
  // The Winsock error code is streamed out if the connect fails, to show why.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << WSAGetLastError();
  AcceptResult accepted = listening.listener->accept();
  ASSERT_TRUE(accepted.connection);
  // The client's end, as IPv4 ends, is found in the IPv6 table.
  sockaddr_in local{}, remote{};
  // The owner lookup is handed IPv4 ends. Only the client's port comes from its IPv6 socket name;
  // the address is the loopback for both ends.
  local.sin_family = remote.sin_family = AF_INET;
  local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in6 own{};
  int own_len = sizeof own;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
  local.sin_port = own.sin6_port;
  remote.sin_port = htons(network.bound_port());
  std::string error;
  const auto row = win::tcp_connection_owner(local, remote, error);
  ASSERT_TRUE(row) << error;
  // An owner of 0 means the table row exists but names no process. There is then nothing to
  // compare, so the test skips rather than fails.
  if (row->owner == 0) GTEST_SKIP() << "this system's IPv6 connection table names no process (wine's does not)";
  EXPECT_EQ(row->owner, GetCurrentProcessId());
  // The client found from the accepted connection must have the same key as the client built
  // directly from this process's id.
  ClientLookup who = accepted.connection->identify_client({});
  ASSERT_TRUE(who.client) << who.error;
  ClientLookup self = win::client_of_process(GetCurrentProcessId());
  ASSERT_TRUE(self.client) << self.error;
  EXPECT_EQ(who.client->key(), self.client->key());
  closesocket(client);
}

TEST(WindowsClient, TheClientIsFoundFromItsConnectionAndItsHandlesAreTheOnesUsed) {
  win::WinNetwork network(0);
  ListenResult listening = network.listen(4);
  ASSERT_TRUE(listening.listener) << listening.error;
  SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(network.bound_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  AcceptResult accepted = listening.listener->accept();
  ASSERT_TRUE(accepted.connection);
  sockaddr_in local{}, remote{};
  // getsockname and getpeername take in-out lengths, so each starts as the size of its buffer.
  int local_len = sizeof local, remote_len = sizeof remote;
  ASSERT_EQ(getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_len), 0);
  ASSERT_EQ(getpeername(client, reinterpret_cast<sockaddr*>(&remote), &remote_len), 0);
  // The connection table names this process as the owner of the client's end.
  std::string error;
  const auto row = win::tcp_connection_owner(local, remote, error);
  ASSERT_TRUE(row) << error;
  EXPECT_EQ(row->owner, GetCurrentProcessId());
  // The end that is nobody's connection: no owner.
  EXPECT_FALSE(win::tcp_connection_owner(remote, remote, error));
  ClientLookup who = accepted.connection->identify_client({});
  ASSERT_TRUE(who.client) << who.error;
  // The key is a string SID, which begins with "S-1-".
  EXPECT_EQ(who.client->key().rfind("S-1-", 0), 0u) << who.client->key();

  // Files opened through the client, by handle.
  const std::string dir = temp_dir("qvh-client");
  const std::string auth = dir + "\\auth.txt";
  write_file(auth, "u\np\n");
  // The file holds 4 bytes and the limit is 3. The read returns the first 3 bytes, "u\np", and
  // flags too_large instead of failing.
  FileRead read = who.client->read(auth, 3);
  EXPECT_TRUE(read.too_large);
  EXPECT_EQ(read.bytes, "u\np");
  EXPECT_EQ(who.client->read(dir, 4096).refusal, "not a regular file");
  // A missing file is an error rather than a refusal, so only error is expected to be filled.
  EXPECT_FALSE(who.client->read(dir + "\\missing.txt", 4096).error.empty());
  const std::string two_names = dir + "\\two names.txt";
  // A hard link gives auth.txt a second name, and both read and open_output must refuse it.
  ASSERT_TRUE(CreateHardLinkW(win::widen(two_names).c_str(), win::widen(auth).c_str(), nullptr));
  EXPECT_EQ(who.client->read(two_names, 4096).refusal, "a file with more than one name");
  EXPECT_EQ(who.client->open_output(two_names).refusal, "a file with more than one name");
  // open_output was refused before it emptied anything, so the file keeps its four bytes.
  EXPECT_EQ(read_file(auth), "u\np\n");  // a refused log is not emptied
  // The log: made or emptied, and what a child writes on its output lands in it.
  const std::string log = dir + "\\out.log";
  // Old contents are put in first, so that the check at the end shows the opened log was emptied.
  write_file(log, "old contents of the log\n");
  OutputOpen output = who.client->open_output(log);
  ASSERT_TRUE(output.file) << output.error << output.refusal;
  win::WinProcessControl processes;
  // The opened file is given to the child as its output, and the fixture writes its argument
  // record there.
  StartResult started = processes.start(fixture(), {"--config", "exit:now"}, output.file.get());
  ASSERT_TRUE(started.child) << started.error;
  started.child->wait();
  // The handle is closed before the log is read back, so this process holds no open handle on it
  // while reading.
  output.file.reset();
  EXPECT_EQ(recorded_args(log), (std::vector<std::string>{"--config", "exit:now"}));
  EXPECT_EQ(read_file(log).find("old contents"), std::string::npos);
  closesocket(client);
  for (const auto& f : {auth, two_names, log}) DeleteFileW(win::widen(f).c_str());
  RemoveDirectoryW(win::widen(dir).c_str());
}

TEST(WindowsProcess, LookupFailuresNameTheirCause) {
  win::WinProcessControl processes;
  const std::vector<std::pair<std::string, std::string>> table = {
      {"no-such-openvpn-program-here", "program not found"},
      {"", "program path has no file name"},
      {"C:\\some\\dir\\", "program path has no file name"},
  };
  // Each of these fails in lookup, before any process is created, with a fixed message.
  for (const auto& [program, message] : table) {
    StartResult r = processes.start(program, {});
    EXPECT_FALSE(r.child);
    EXPECT_EQ(r.error, message) << program;
  }
  // A full path to a missing program is tried and fails. Its error ends in the system's text plus
  // " (os error N)" instead of a fixed message.
  StartResult missing = processes.start("C:\\no\\such\\dir\\openvpn.exe", {});
  EXPECT_FALSE(missing.child);
  EXPECT_NE(missing.error.find(" (os error "), std::string::npos) << missing.error;
  // A bare name is found in the system directory.
  StartResult found = processes.start("cmd", {"/c", "exit", "0"});
  ASSERT_TRUE(found.child) << found.error;
  found.child->wait();
}

TEST(WindowsErrors, SystemTextWithCode) {
  // The code is arbitrary; only the shape of the text is checked.
  const std::string text = win::os_error_text(10048);
  EXPECT_GT(text.size(), std::string(" (os error 10048)").size());
  // The suffix " (os error 10048)" is 17 characters, so the last 17 characters must be exactly
  // that. The check on the line before makes sure some system text comes before it.
  EXPECT_EQ(text.substr(text.size() - 17), " (os error 10048)");
  // The system's message must not leave a carriage return inside the text.
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

// Sends `line`, then reads until the service ends the stream; `end`, if
// given, tells how it ended.
std::string talk(std::uint16_t port, const std::string& line, StreamEnd* end = nullptr) {
  // A Winsock version of the loopback exchange. If connect fails it returns "<connect failed>" and
  // leaves end untouched.
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    closesocket(s);
    return "<connect failed>";
  }
  // A failed send stops sending, but the reply is still read, so the service's answer to a partial
  // line can be seen.
  for (std::size_t sent = 0; sent < line.size();) {
    const int n = send(s, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string out;
  DWORD timeout = 10000;
  // SO_RCVTIMEO bounds each recv at 10 seconds, not the whole read, so a slowly trickling reply
  // can take longer overall.
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  char buf[1024];
  // recv returning 0 is an orderly close and keeps Closed. A timeout gives TimedOut. Any other
  // failure counts as Reset.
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

using WinLoopbackService = testing::LoopbackService<win::WinNetwork, win::WinProcessControl, win::WinConnectFiles,
                                                   win::WinSleeper, win::StderrDiagnostics>;

// A fresh directory under the temporary directory.
std::string temp_dir(const std::string& name) {
  // The process id in the name keeps concurrent test processes apart. The result of
  // CreateDirectoryW is ignored, so a directory already there is reused as it is.
  const std::string dir = temp_file(name + "-" + std::to_string(GetCurrentProcessId()));
  CreateDirectoryW(win::widen(dir).c_str(), nullptr);
  return dir;
}

// The core's accept loop over Winsock on a free loopback port, in this
// process, with the fixture as the configured OpenVPN program.
class LoopbackService : public WinLoopbackService {
 public:
  // Port 0 lets the system pick a free port, which port() reports afterwards. Copies made by the
  // service go into a "qvh-copies" directory under the temporary directory.
  explicit LoopbackService(ServiceLimits limits = {})
      : WinLoopbackService(limits, fixture(), win::widen(temp_dir("qvh-copies")), std::uint16_t{0}) {}
};

// A profile whose first line, a comment, tells the fixture how to behave,
// and a credentials file beside it.
struct ConnectFilesOnDisk {
  std::string profile, auth;
  // Both files share one per-process directory. The credentials file has a space in its name so
  // that its path needs quoting when passed on.
  explicit ConnectFilesOnDisk(const std::string& behaviour, const std::string& name = "profile") {
    const std::string dir = temp_dir("qvh-connect");
    profile = dir + "\\" + name + ".ovpn";
    write_file(profile, "# " + behaviour + "\nclient\n");
    auth = dir + "\\auth file.txt";
    write_file(auth, "u\np\n");
  }
  // Builds a connect request as a JSON array line: command, program, profile, credentials file and
  // log, each string escaped by json_string.
  std::string request(const std::string& program, const std::string& log) const {
    return "[\"connect\"," + json_string(program) + "," + json_string(profile) + "," + json_string(auth) + "," +
           json_string(log) + "]\n";
  }
};

TEST(WindowsProcess, TheTreeKillRunsTaskkillByItsFullPathWithTheBuiltCommandLine) {
  // The largest 32-bit value is used as the id, so the test sees that every digit reaches the
  // command line.
  const win::TaskkillCommand built = win::taskkill_command(L"C:\\windows\\system32", 4294967295u);
  EXPECT_EQ(built.application, L"C:\\windows\\system32\\taskkill.exe");
  EXPECT_EQ(built.command_line, "\"C:\\windows\\system32\\taskkill.exe\" /PID 4294967295 /T /F");
  // A system directory given with a trailing backslash still gives exactly one separator before
  // "taskkill.exe".
  EXPECT_EQ(win::taskkill_command(L"C:\\Win Dir\\", 4).command_line, "\"C:\\Win Dir\\taskkill.exe\" /PID 4 /T /F");

  // A stand-in taskkill in a directory of its own records the command line
  // that reached it: run by its full path, quoted, with the tree kill's
  // arguments.
  const std::string dir = temp_dir("qvh-taskkill");
  const std::string stand_in = dir + "\\taskkill.exe";
  ASSERT_TRUE(CopyFileW(win::widen(fixture()).c_str(), win::widen(stand_in).c_str(), FALSE));
  // Process control is given this directory as its system directory, so the tree kill runs the
  // copied fixture named taskkill.exe.
  win::WinProcessControl processes(win::widen(dir));
  StartResult started = processes.start(fixture(), {"--config", "wait"});
  ASSERT_TRUE(started.child) << started.error;
  const std::uint32_t pid = started.child->pid();
  processes.kill_tree(pid);
  // The copy named taskkill.exe records its own command line in a ".cmdline" file beside itself.
  EXPECT_EQ(read_file(stand_in + ".cmdline"), "\"" + stand_in + "\" /PID " + std::to_string(pid) + " /T /F");
  // The tree kill here only reached the copy, so the real child is still running and is ended
  // directly.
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
  // Called with no buffer, GetEnvironmentVariableW returns the size including the terminator. The
  // second call returns the length without it, so the resize trims the terminator; for example,
  // "ab" gives n = 3, then 2. If the variable was unset, old_ stays empty.
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    const DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n > 0) {
      old_.emplace(n, L'\0');
      old_->resize(GetEnvironmentVariableW(name, old_->data(), n));
    }
    SetEnvironmentVariableW(name, value.c_str());
  }
  // Passing nullptr deletes the variable, so one that was unset before is unset again afterwards.
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  // The pointer is kept, not the text, so the name must outlive the object; the tests pass string
  // literals.
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

TEST(WindowsProcess, ABareNameIsNeverLookedUpInTheCurrentDirectory) {
  const std::string dir = temp_dir("qvh-cwd");
  const std::string program = dir + "\\qvh-cwd-probe.exe";
  // The probe program exists only in the current directory, so any successful start below could
  // only have come from looking there.
  ASSERT_TRUE(CopyFileW(win::widen(fixture()).c_str(), win::widen(program).c_str(), FALSE));
  wchar_t old_cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_cwd);
  ASSERT_TRUE(SetCurrentDirectoryW(win::widen(dir).c_str()));
  win::WinProcessControl processes;
  {
    // Relative entries in PATH name the current directory too.
    ScopedVariable path(L"PATH", L".;.\\;sub\\..;C:\\no-such-dir");
    // The names are tried both with and without ".exe", so adding the extension does not open
    // another way to the current directory.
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
  // The old directory is restored first, because a process's current directory cannot be removed.
  SetCurrentDirectoryW(old_cwd);
  DeleteFileW(win::widen(program).c_str());
  RemoveDirectoryW(win::widen(dir).c_str());
}

// The ports the fixture listed, each line between two line feeds.
std::string held_ports(const std::string& sockets) {
  // The leading line feed makes the first listed port line match port_line's pattern too.
  std::string held = "\n";
  held += read_file(sockets);
  return held;
}

std::string port_line(unsigned port) {
  // Line feeds on both sides keep, for example, port 80 from matching inside a listed 8080.
  std::string line = "\n";
  line += std::to_string(port);
  line += '\n';
  return line;
}

TEST(WindowsService, OpenvpnHoldsNoSocketWhateverItsInheritanceFlag) {
  LoopbackService service;
  ASSERT_TRUE(service.listening());
  // A socket this process leaves inheritable, as a failed flag change would.
  SOCKET control = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in control_addr{};
  control_addr.sin_family = AF_INET;
  control_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int control_len = sizeof control_addr;
  // Binding to port 0 makes the system choose a port, and getsockname then reads it back.
  ASSERT_EQ(bind(control, reinterpret_cast<sockaddr*>(&control_addr), sizeof control_addr), 0);
  ASSERT_EQ(getsockname(control, reinterpret_cast<sockaddr*>(&control_addr), &control_len), 0);
  // The flag is set by hand, so the only thing keeping this socket from the service's child is how
  // the service starts it.
  ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(control), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
  const unsigned control_port = ntohs(control_addr.sin_port);

  // Control: a child started the ordinary way, inheriting every inheritable
  // handle, sees it.
  const std::string plain_log = temp_file("qvh-sockets-plain.log");
  DeleteFileW(win::widen(plain_log + ".sockets").c_str());
  {
    // The fixture is told, through a "sockets:" behaviour, which file to list the ports it holds
    // into.
    std::string quoted = "\"";
    quoted += fixture();
    quoted += "\" --config \"sockets:";
    quoted += plain_log;
    quoted += ".sockets\" --log \"";
    quoted += plain_log;
    quoted += '"';
    std::wstring command = win::widen(quoted);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // bInheritHandles is TRUE, so the plain child gets the inheritable control socket. This is the
    // case the service's start must not reproduce.
    ASSERT_TRUE(CreateProcessW(win::widen(fixture()).c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &si, &pi));
    // "done\n" marks the end of the fixture's list, so the ports are checked only once the list is
    // complete.
    EXPECT_TRUE(eventually([&] { return read_file(plain_log + ".sockets").find("done\n") != std::string::npos; }));
    // The fixture is ended explicitly, and the handles CreateProcessW returned are closed.
    TerminateProcess(pi.hProcess, 1);
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  EXPECT_NE(held_ports(plain_log + ".sockets").find(port_line(control_port)), std::string::npos)
      << held_ports(plain_log + ".sockets");

  // The OpenVPN the service starts, while the connection that asked for it
  // is open: neither the control socket nor the listener, the accepted
  // connection or its duplicate (these have the service's port).
  const std::string log = temp_file("qvh-sockets-service.log");
  const std::string sockets = log + ".sockets";
  // Converting to forward slashes lets the path sit in the profile's first line.
  std::string sockets_slashed = sockets;  // the profile check takes no lone backslash
  for (auto& c : sockets_slashed) c = c == '\\' ? '/' : c;
  const ConnectFilesOnDisk files("sockets:" + sockets_slashed, "sockets");
  DeleteFileW(win::widen(sockets).c_str());
  const std::string reply = talk(service.port(), files.request(fixture(), log));
  ASSERT_EQ(reply.rfind("{\"ok\":true,\"message\":\"OpenVPN started\"", 0), 0u) << reply;
  ASSERT_TRUE(eventually([&] { return read_file(sockets).find("done\n") != std::string::npos; }));
  // The control socket stays open until the service's child has listed its ports, so it existed
  // through the whole listing.
  closesocket(control);
  EXPECT_EQ(held_ports(sockets).find(port_line(control_port)), std::string::npos) << held_ports(sockets);
  EXPECT_EQ(held_ports(sockets).find(port_line(service.port())), std::string::npos) << held_ports(sockets);
  // The disconnect both ends the fixture and checks the service's reply to stopping.
  EXPECT_EQ(talk(service.port(), "[\"disconnect\"]\n"), "{\"ok\":true,\"message\":\"OpenVPN stopped\",\"pid\":null}\n");
  for (const auto& f : {sockets, log, plain_log, plain_log + ".sockets"}) DeleteFileW(win::widen(f).c_str());
}

TEST(WindowsService, TheReplyToAnOverlongLineIsFollowedByAnOrderlyClose) {
  ServiceLimits limits;
  // The cap is 65536 bytes, which is the number the error reply quotes.
  limits.max_request_line = 64 * 1024;
  LoopbackService service(limits);
  ASSERT_TRUE(service.listening());
  StreamEnd end = StreamEnd::TimedOut;
  // Far more than the cap: a close with the rest unread would reset the
  // connection, and a Windows client drops the reply on a reset.
  EXPECT_EQ(talk(service.port(), std::string(limits.max_request_line + 256 * 1024, 'x'), &end),
            "{\"ok\":false,\"message\":\"Failed to read request: request line longer than 65536 bytes\",\"pid\":null}\n");
  // Closed means recv returned 0. A reset or a timeout would report Reset or TimedOut here.
  EXPECT_EQ(end, StreamEnd::Closed);
}

TEST(WindowsService, CoreOverWinsockWithTheFixture) {
  LoopbackService service;
  ASSERT_TRUE(service.listening());
  const std::uint16_t port = service.port();

  // A CRLF line ending is accepted like a bare line feed.
  EXPECT_EQ(talk(port, "{\"cmd\":\"status\"}\r\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  // A command outside the three known ones is rejected, with the parse error's text passed through
  // to the client.
  EXPECT_EQ(talk(port, "{\"cmd\":\"stop\"}\n"),
            "{\"ok\":false,\"message\":\"Invalid request JSON: unknown variant `stop`, expected one of `connect`, "
            "`disconnect`, `status` at line 1 column 13\",\"pid\":null}\n");
  const ConnectFilesOnDisk files("wait");
  const std::string log = temp_file("qvh-service-log.log");
  // The configured program by another spelling of its path.
  std::string spelled = fixture();
  // Changes only the spelling: backslashes become slashes and letters are uppercased. The service
  // must still match the configured fixture.
  for (auto& c : spelled) c = c == '\\' ? '/' : static_cast<char>(toupper(static_cast<unsigned char>(c)));
  const std::string reply = talk(port, files.request(spelled, log));
  const std::string prefix = "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  // The reply ends with "}\n", so dropping the prefix and the last two characters leaves the pid;
  // for example, prefix + "1234}\n" gives "1234".
  const std::string pid = reply.substr(prefix.size(), reply.size() - prefix.size() - 2);
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"running\",\"pid\":" + pid + "}\n");
  // The log is OpenVPN's output, opened by the service for the client.
  ASSERT_TRUE(eventually([&] { return recorded_args(log).size() == 21; }));
  const auto args = recorded_args(log);
  // The profile and credentials OpenVPN reads are the service's copies.
  ASSERT_EQ(args[12], "--config");
  ASSERT_EQ(args[14], "--auth-user-pass");
  // Positions 13 and 15 are the values after "--config" and "--auth-user-pass". Both must lie in
  // the service's copies directory, not be the client's own files.
  for (std::size_t k : {13u, 15u}) EXPECT_NE(args[k].find("qvh-copies"), std::string::npos) << args[k];
  EXPECT_EQ(read_file(args[13]), read_file(files.profile));
  EXPECT_EQ(read_file(args[15]), read_file(files.auth));
  // Another program, and files the service does not hand on.
  EXPECT_EQ(talk(port, files.request("C:\\windows\\system32\\cmd.exe", log)),
            "{\"ok\":false,\"message\":\"Failed to start OpenVPN: program not allowed: "
            "C:\\\\windows\\\\system32\\\\cmd.exe\",\"pid\":null}\n");
  // A pipe path given as the credentials file is refused by its form, before any file is opened.
  EXPECT_EQ(talk(port, "[\"connect\",\"openvpn\"," + json_string(files.profile) + ",\"\\\\\\\\.\\\\pipe\\\\x\"," +
                           json_string(log) + "]\n"),
            "{\"ok\":false,\"message\":\"Failed to start OpenVPN: credentials file not allowed: "
            "\\\\\\\\.\\\\pipe\\\\x (a device or network path)\",\"pid\":null}\n");
  // Both refused connects left the running child and its pid untouched.
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"running\",\"pid\":" + pid + "}\n");
  EXPECT_EQ(talk(port, "[\"disconnect\"]\n"), "{\"ok\":true,\"message\":\"OpenVPN stopped\",\"pid\":null}\n");
  // Once stopped, the paths at positions 1 and 3 of the recorded command line no longer exist.
  for (std::size_t k : {1u, 3u}) EXPECT_EQ(GetFileAttributesW(win::widen(args[k]).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(talk(port, "[\"status\"]\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  DeleteFileW(win::widen(log).c_str());
}

// Sets or deletes HKEY_LOCAL_MACHINE values for one scope.
class ScopedRegistryValue {
 public:
  // With no text, the value is deleted instead of set. The size passed to RegSetKeyValueW counts
  // the terminator in bytes; for example, "ab" gives 3 * 2 = 6.
  ScopedRegistryValue(const wchar_t* key, const wchar_t* value, const std::optional<std::wstring>& text)
      : key_(key), value_(value) {
    if (text) {
      RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, value, REG_SZ, text->c_str(),
                      static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key, value);
    }
  }
  // Deletes the value whatever it held before the scope, and the results of the registry calls are
  // not checked.
  ~ScopedRegistryValue() { RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, key_, value_); }

 private:
  const wchar_t* key_;
  const wchar_t* value_;
};

TEST(WindowsConfiguration, TheOpenvpnProgramComesFromTheServiceKeyElseFromOpenvpnsOwn) {
  const wchar_t* service_key = L"SYSTEM\\CurrentControlSet\\Services\\QuelmarVpnHelper\\Parameters";
  const wchar_t* openvpn_key = L"SOFTWARE\\OpenVPN";
  struct Case {
    std::optional<std::wstring> service, openvpn;
    std::optional<std::string> expected;
  };
  // The service's value is used whenever it is non-empty; otherwise the other key is used. An
  // empty service value with nothing else set gives no program.
  const std::vector<Case> table = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, L"C:\\OpenVPN\\bin\\openvpn.exe", "C:\\OpenVPN\\bin\\openvpn.exe"},
      {L"D:\\ovpn\\openvpn.exe", L"C:\\OpenVPN\\bin\\openvpn.exe", "D:\\ovpn\\openvpn.exe"},
      {L"D:\\ovpn\\openvpn.exe", std::nullopt, "D:\\ovpn\\openvpn.exe"},
      {L"", std::nullopt, std::nullopt},
  };
  // Both scoped values are destroyed at the end of each pass, so no case sees another's values.
  for (const auto& c : table) {
    ScopedRegistryValue service(service_key, L"OpenVpnPath", c.service);
    ScopedRegistryValue openvpn(openvpn_key, L"exe_path", c.openvpn);
    EXPECT_EQ(win::configured_openvpn_program(), c.expected);
  }
}

// Folders beside `folder` that the service moved aside.
std::vector<std::string> moved_aside(const std::string& folder) {
  std::vector<std::string> out;
  WIN32_FIND_DATAW found;
  // Only names beside the folder that begin with ".untrusted-" after it are matched, and only bare
  // file names are returned, not paths.
  HANDLE search = FindFirstFileW(win::widen(folder + ".untrusted-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return out;
  do out.push_back(win::narrow(found.cFileName));
  while (FindNextFileW(search, &found));
  FindClose(search);
  return out;
}

TEST(WindowsConnectFiles, PathsAreCheckedByFormAndCopiesKeptInTheServicesFolder) {
  const std::string dir = temp_dir("qvh-files");
  const std::string folder = dir + "\\copies";
  // Folders moved aside by earlier runs are counted first, so only new ones make a difference.
  const std::size_t aside_before = moved_aside(folder).size();
  win::WinConnectFiles files(win::widen(folder));
  const std::vector<std::tuple<FileUse, std::string, std::optional<std::string>>> table = {
      {FileUse::Credentials, dir + "\\auth.txt", std::nullopt},
      {FileUse::Credentials, "\\\\server\\share\\auth.txt", "a device or network path"},
      {FileUse::Log, dir + "\\no\\such\\dir\\new.log", std::nullopt},
      {FileUse::Log, "\\\\?\\C:\\x.log", "a device or network path"},
      {FileUse::Log, dir + "\\NUL.log", "a device path"},
      {FileUse::Profile, "relative.ovpn", "not a full path on a drive"},
  };
  // An accepted path gives nullopt; a refused one gives its reason.
  for (const auto& [use, path, why] : table) EXPECT_EQ(files.refusal(use, path), why) << path;

  // Copies cannot be written before prepare has succeeded.
  EXPECT_EQ(files.write_copy(FileUse::Profile, "client\n").error, "the service's folder is not ready");
  ASSERT_EQ(files.prepare(), std::nullopt);
  CopyResult copy = files.write_copy(FileUse::Profile, "client\n");
  ASSERT_TRUE(copy.copy) << copy.error;
  EXPECT_EQ(read_file(copy.copy->path()), "client\n");
  const std::string copy_path = copy.copy->path();
  // Releasing the copy deletes its file.
  copy.copy.reset();
  EXPECT_EQ(GetFileAttributesW(win::widen(copy_path).c_str()), INVALID_FILE_ATTRIBUTES);
  // While the service holds its folder, nobody moves it.
  EXPECT_FALSE(MoveFileExW(win::widen(folder).c_str(), win::widen(folder + ".moved").c_str(), 0));

  // A copy left at the start of the next run goes; nothing else does.
  CopyResult left = files.write_copy(FileUse::Credentials, "u\np\n");
  ASSERT_TRUE(left.copy);
  const std::string left_path = left.copy->path();
  write_file(folder + "\\other.txt", "x");
  std::unique_ptr<ProfileCopy> kept_past_the_run = std::move(left.copy);
  win::WinConnectFiles next_run(win::widen(folder));
  ASSERT_EQ(next_run.prepare(), std::nullopt);
  EXPECT_EQ(GetFileAttributesW(win::widen(left_path).c_str()), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(GetFileAttributesW(win::widen(folder + "\\other.txt").c_str()), INVALID_FILE_ATTRIBUTES);
  // prepare removed only its own leftover copy and moved no folder aside.
  EXPECT_EQ(moved_aside(folder).size(), aside_before);
}

// A link made by the test script (wine shows a host's symbolic link as a
// reparse point), named by the environment variable `name`, or empty.
std::string planted(const char* name) {
  wchar_t buf[MAX_PATH];
  const DWORD n = GetEnvironmentVariableW(win::widen(name).c_str(), buf, MAX_PATH);
  // On a buffer that is too small, the call returns the size it needs, which is at least MAX_PATH.
  // Such values are treated as unset, like an empty one.
  return n > 0 && n < MAX_PATH ? win::narrow(std::wstring(buf, n)) : std::string();
}

TEST(WindowsConnectFiles, ALinkInTheFoldersPlaceIsRefusedAndWhatItLeadsToIsLeftAlone) {
  // QVH_LINKED_FOLDER: a link to a folder that holds profile-1.ovpn.
  const std::string linked = planted("QVH_LINKED_FOLDER");
  if (linked.empty()) GTEST_SKIP() << "QVH_LINKED_FOLDER is not set: scripts/test-windows-helper makes the link";
  // The folder must appear as a reparse point; otherwise the test would not exercise the refusal
  // at all.
  ASSERT_NE(GetFileAttributesW(win::widen(linked).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
  const std::string behind = read_file(linked + "\\profile-1.ovpn");
  ASSERT_FALSE(behind.empty());
  win::WinConnectFiles files(win::widen(linked));
  EXPECT_EQ(files.prepare(), "the service's folder " + linked + " is a reparse point");
  EXPECT_EQ(files.write_copy(FileUse::Profile, "client\n").error, "the service's folder is not ready");
  // prepare refused the folder without deleting or changing the file behind the link.
  EXPECT_EQ(read_file(linked + "\\profile-1.ovpn"), behind);
  EXPECT_TRUE(moved_aside(linked).empty());
}

// The thread's token as each open of a client's file began: whether the
// thread had one, its impersonation level and its user's SID.
struct TokenAtOpen {
  bool acting_as_someone = false;
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  std::string user;
};
// Filled by open_noting_the_token on each open, and cleared by the test just before the opens it
// checks.
std::vector<TokenAtOpen> tokens_at_open;

// A 256-byte buffer is used for the token user. Failing to read it or convert the SID gives
// "<unreadable>". The SID string is allocated by the system and freed with LocalFree.
std::string token_user(HANDLE token) {
  char buffer[256];
  DWORD size = 0;
  LPWSTR text = nullptr;
  if (!GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) ||
      !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text)) {
    return "<unreadable>";
  }
  const std::string user = win::narrow(text);
  LocalFree(text);
  return user;
}

// Used in place of CreateFileW. It first notes the thread's token, then forwards every argument
// unchanged, so the open itself behaves as normal.
HANDLE WINAPI open_noting_the_token(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE template_file) {
  TokenAtOpen seen;
  HANDLE token = nullptr;
  // OpenThreadToken fails when the thread has no impersonation token, which leaves
  // acting_as_someone false. TRUE asks for the check to be made with the process's own rights.
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    seen.acting_as_someone = true;
    DWORD size = 0;
    GetTokenInformation(token, TokenImpersonationLevel, &seen.level, sizeof seen.level, &size);
    seen.user = token_user(token);
    CloseHandle(token);
  }
  tokens_at_open.push_back(seen);
  return CreateFileW(path, access, share, security, disposition, flags, template_file);
}

// Whether this thread acts with a token of its own (someone else's rights).
bool thread_has_token() {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) return false;
  CloseHandle(token);
  return true;
}

TEST(WindowsClient, AClientsFilesAreOpenedWithTheClientsTokenAndOnlyWhileTheyAre) {
  // The test thread must start without a token, or the later checks could not tell the client
  // code's impersonation apart from what was already there.
  ASSERT_FALSE(thread_has_token());
  // The hook is given as the client's file opener, so each open the client makes records the token
  // in force.
  ClientLookup who = win::client_of_process(GetCurrentProcessId(), open_noting_the_token);
  ASSERT_TRUE(who.client) << who.error;
  const std::string dir = temp_dir("qvh-client-token");
  const std::string auth = dir + "\\auth.txt";
  const std::string log = dir + "\\out.log";
  write_file(auth, "u\np\n");
  tokens_at_open.clear();
  EXPECT_EQ(who.client->read(auth, 4096).bytes, "u\np\n");
  // Checked after each call: the thread has dropped the client's token, including after a failed
  // open.
  EXPECT_FALSE(thread_has_token());
  EXPECT_FALSE(who.client->read(dir + "\\missing.txt", 4096).error.empty());
  EXPECT_FALSE(thread_has_token());
  OutputOpen output = who.client->open_output(log);
  EXPECT_TRUE(output.file) << output.error << output.refusal;
  EXPECT_FALSE(thread_has_token());
  output.file.reset();
  // Three opens took place: the read of auth, the failed read of a missing file and the log. Each
  // was made as the client, at impersonation level, with the client's SID as its user.
  ASSERT_EQ(tokens_at_open.size(), 3u);
  for (const auto& seen : tokens_at_open) {
    EXPECT_TRUE(seen.acting_as_someone);
    EXPECT_EQ(seen.level, SecurityImpersonation);
    EXPECT_EQ(seen.user, who.client->key());
  }
  for (const auto& f : {auth, log}) DeleteFileW(win::widen(f).c_str());
  RemoveDirectoryW(win::widen(dir).c_str());
}

TEST(WindowsClient, AReparsePointIsRefusedOnTheHandle) {
  // Wine shows a host's link to a folder as a reparse point (not one to a file).
  const std::string link = planted("QVH_LINKED_FOLDER");
  if (link.empty()) GTEST_SKIP() << "QVH_LINKED_FOLDER is not set: scripts/test-windows-helper makes the link";
  ClientLookup self = win::client_of_process(GetCurrentProcessId());
  ASSERT_TRUE(self.client) << self.error;
  EXPECT_EQ(self.client->read(link, 4096).refusal, "a reparse point");
  EXPECT_EQ(self.client->open_output(link).refusal, "a reparse point");
}

TEST(WindowsService, AClientThatNeverReadsItsReplyIsCutOffAtTheDeadline) {
  ServiceLimits limits;
  // A single connection thread means one silent client can block every other request until its
  // deadline.
  limits.max_connection_threads = 1;
  limits.reply_limit = std::chrono::milliseconds(1000);
  LoopbackService service(limits);
  ASSERT_TRUE(service.listening());
  // A request whose error reply is some 3.5 times its length, from a client
  // with a small receive buffer that reads nothing.
  std::string line = "\"";
  while (line.size() + 4 <= limits.max_request_line) line += "\xC2\x85";
  line += "\"\n";
  SOCKET silent = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  // The small receive buffer, with nothing read, soon fills, so the service's reply cannot all be
  // sent.
  const int small = 4096;
  setsockopt(silent, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (std::size_t sent = 0; sent < line.size();) {
    const int n = send(silent, line.data() + sent, static_cast<int>(line.size() - sent), 0);
    // All of the request must be sent, or the service would still be waiting to read rather than
    // blocked on writing its reply.
    ASSERT_GT(n, 0);
    sent += static_cast<std::size_t>(n);
  }
  // The only slot is held by it until the deadline; then status is served.
  EXPECT_EQ(talk(service.port(), "[\"status\"]\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  closesocket(silent);
}

}  // namespace
}  // namespace qvh
