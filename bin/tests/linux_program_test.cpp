// quelmar-vpn-helper-linux as a whole program: listening, serving, SIGTERM as
// the service stop, and the bind failure line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "socket_client.hpp"

// Passed to posix_spawn so that the helper runs with this test process's environment.
extern char** environ;

namespace qvh {
namespace {

using namespace std::chrono_literals;

// Starts the helper program with its standard error on a pipe. It keeps the pid and the pipe's
// read end, and kills and reaps whatever is still running when destroyed.
struct Program {
  pid_t pid = -1;
  int err_fd = -1;  // the program's standard error
  std::string err;

  explicit Program(std::vector<std::string> args) {
    int fds[2];
    // With O_CLOEXEC only the dup2 copy on descriptor 2 reaches the child. If the pipe cannot be
    // made, pid and err_fd stay at -1 and the object holds nothing.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    std::vector<char*> argv;
    // Static, so the path's characters outlive this constructor; argv needs non-const char
    // pointers into it.
    static std::string path = QVH_LINUX_PROGRAM;
    argv.push_back(path.data());
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // When the spawn fails, pid is reset to -1 so that the destructor sends no signal.
    if (::posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent's write end was closed just above, so a read here returns end of file once the
    // program's side is closed.
    err_fd = fds[0];
  }
  // SIGKILL is followed by waitpid so that no zombie is left behind. wait_exit sets pid to -1
  // after reaping, so a program already reaped is not signalled again.
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (err_fd >= 0) ::close(err_fd);
  }
  // Standard error until `needle` shows up (or the limit passes).
  bool wait_for_stderr(const std::string& needle, int limit_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // Output accumulates in err across calls, so a needle seen earlier returns at once. Each poll
    // waits only for the time left until the deadline. End of file returns whether the needle has
    // arrived by then.
    while (err.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{err_fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n <= 0) return err.find(needle) != std::string::npos;
      err.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // Exit status, or -1 if it does not end within the limit.
  int wait_exit(int limit_ms = 5000) {
    // Polls every 10 ms without blocking. A death by signal is reported as 128 plus the signal, so
    // SIGKILL (9) gives 137.
    for (int waited = 0; waited < limit_ms; waited += 10) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
};

// Reads the decimal port after the marker; stoul stops at the line feed, so "...127.0.0.1:41234\n"
// gives 41234. It returns 0 when the marker is missing.
std::uint16_t announced_port(const std::string& err) {
  const std::string marker = "[quelmar-vpn-helper-windows] listening on 127.0.0.1:";
  const auto at = err.find(marker);
  return at == std::string::npos ? 0 : static_cast<std::uint16_t>(std::stoul(err.substr(at + marker.size())));
}

// The state letter sits two characters after the last ')', because the command name in parentheses
// may itself hold one. A missing entry or a zombie ('Z') both count as gone.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// A connect line for the fixture's profile, credentials and log in `dir`.
std::string connect_line(const std::filesystem::path& dir, const std::string& program) {
  // The profile's first line, "# wait", makes the fixture wait instead of exiting. The request
  // uses the array form: program, profile, credentials, log.
  std::ofstream(dir / "p.ovpn") << "# wait\nclient\n";
  std::ofstream(dir / "auth.txt") << "u\np\n";
  return "[\"connect\",\"" + program + "\",\"" + (dir / "p.ovpn").string() + "\",\"" + (dir / "auth.txt").string() +
         "\",\"" + (dir / "openvpn.log").string() + "\"]\n";
}

// Starts the helper with the fixture configured and a free port, then connects OpenVPN under its
// bare name. SIGTERM must end the helper with status 0, end that OpenVPN and close the listener.
TEST(LinuxProgram, ServesUntilSigtermAndTakesOpenvpnDownWithIt) {
  Program program({"--openvpn", QVH_FAKE_OPENVPN, "--listen", "127.0.0.1:0"});
  ASSERT_GT(program.pid, 0);
  // The first line on standard error announces the port, since port 0 lets the system choose one.
  ASSERT_TRUE(program.wait_for_stderr("\n")) << program.err;
  const std::uint16_t port = announced_port(program.err);
  ASSERT_NE(port, 0) << program.err;
  EXPECT_EQ(testing::request(port, "{\"cmd\":\"status\"}\n"), "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");

  char tmpl[] = "/tmp/qvh-prog-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const std::string reply = testing::request(port, connect_line(dir, "openvpn"));
  const std::string prefix = "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":";
  ASSERT_EQ(reply.rfind(prefix, 0), 0u) << reply;
  // The pid follows the fixed prefix, and stol stops at the closing brace.
  const auto openvpn = static_cast<pid_t>(std::stol(reply.substr(prefix.size())));
  EXPECT_FALSE(process_gone(openvpn));

  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  EXPECT_TRUE(process_gone(openvpn));
  // -1 means the connection was refused.
  EXPECT_EQ(testing::connect_loopback(port), -1);  // the listener is closed
  std::filesystem::remove_all(dir);
}

// Without --openvpn, neither the bare name nor the fixture's full path may start anything.
TEST(LinuxProgram, WithoutAConfiguredOpenvpnEveryConnectIsRefused) {
  Program program({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(program.wait_for_stderr("\n")) << program.err;
  const std::uint16_t port = announced_port(program.err);
  ASSERT_NE(port, 0) << program.err;
  char tmpl[] = "/tmp/qvh-prog-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  for (const std::string name : {"openvpn", QVH_FAKE_OPENVPN}) {
    EXPECT_EQ(testing::request(port, connect_line(dir, name)),
              "{\"ok\":false,\"message\":\"Failed to start OpenVPN: no OpenVPN program is configured\",\"pid\":null}\n");
  }
  ::kill(program.pid, SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  std::filesystem::remove_all(dir);
}

// Runs `body` on a thread of its own in a network of its own, with only its
// loopback up, so that a port of the service is this test's alone whatever
// else runs on the machine; false when the system does not allow that (not
// root), and `body` has not run.
bool in_own_network(const std::function<void()>& body) {
  // entered is set only once the loopback is up, so a false result means body never ran. unshare
  // acts on the calling thread alone, so the test's own thread keeps its network. The join means
  // the captured references cannot outlive this call.
  bool entered = false;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read, IFF_UP is added, and the flags are written back. The value of the |= is
    // never zero, so the chain goes on to the write.
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0 && (lo.ifr_flags |= IFF_UP) &&
                    ::ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    if (fd >= 0) ::close(fd);
    if (!up) return;
    entered = true;
    body();
  }).join();
  return entered;
}

void listens_on_the_service_port() {
  // Whatever answers on the port must be this program: nothing else may hold it first.
  const int before = testing::connect_loopback(49877);
  if (before >= 0) ::close(before);
  ASSERT_LT(before, 0) << "127.0.0.1:49877 is already in use by another program (another run of these tests?); "
                          "this test needs it free, or root to run in a network of its own";
  Program program({});
  ASSERT_GT(program.pid, 0);
  std::string reply;
  // Up to 100 attempts 50 ms apart, about five seconds, while the listener comes up.
  for (int i = 0; i < 100 && reply.empty(); ++i) {
    const int fd = testing::connect_loopback(49877);
    if (fd >= 0) {
      testing::send_all(fd, "[\"status\"]\n");
      reply = testing::read_all(fd);
      ::close(fd);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(reply, "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n");
  ::kill(program.pid, SIGINT);
  EXPECT_EQ(program.wait_exit(), 0);
  // The listener that answered ended with the program.
  EXPECT_EQ(testing::connect_loopback(49877), -1);
  // The test expects no line on standard error for this run.
  EXPECT_FALSE(program.wait_for_stderr("\n", 100)) << program.err;
}

TEST(LinuxProgram, WithoutArgumentsListensOnTheServicePort) {
  // When a private network cannot be made, the test runs in the shared one and then needs port
  // 49877 to be free.
  if (!in_own_network(listens_on_the_service_port)) listens_on_the_service_port();
}

TEST(LinuxProgram, APortInUseIsReportedAndTheProgramEnds) {
  Program first({"--listen", "127.0.0.1:0"});
  ASSERT_TRUE(first.wait_for_stderr("\n"));
  const std::uint16_t port = announced_port(first.err);
  ASSERT_NE(port, 0);
  // The second program asks for the port the first already holds, so its bind fails. It must
  // report the system's error text on one line and still exit with status 0.
  Program second({"--listen", "127.0.0.1:" + std::to_string(port)});
  EXPECT_TRUE(second.wait_for_stderr("\n"));
  EXPECT_EQ(second.err, "[quelmar-vpn-helper-windows] failed to bind 127.0.0.1:" + std::to_string(port) +
                            ": Address already in use (os error 98)\n");
  EXPECT_EQ(second.wait_exit(), 0);
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(first.wait_exit(), 0);
}

}  // namespace
}  // namespace qvh
