// Child processes against real programs: sh, cat, ls, sleep.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "support/processes.hpp"
#include "support/run_sync.hpp"

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

namespace qvpn {
namespace {

using qvpn::testing::eventually;
using qvpn::testing::process_finished;
using qvpn::testing::run_sync;

SpawnOptions sh(const std::string& script) {
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", script};
  return o;
}

CapturedRun capture(Runtime& rt, SpawnOptions o, std::optional<std::chrono::milliseconds> limit = {}) {
  auto r = run_sync(rt, run_and_capture(std::move(o), limit));
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : CapturedRun{};
}

TEST(PlatformProcess, ExitCodesAndSignals) {
  Runtime rt(4);
  struct Case {
    std::string script;
    bool exited;
    int code;
    int sig;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, 0, 0},
      {"exit 1", true, 1, 0},
      {"exit 3", true, 3, 0},
      {"exit 255", true, 255, 0},
      {"kill -TERM $$", false, -1, SIGTERM},
      {"kill -KILL $$", false, -1, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = capture(rt, sh(c.script));
    EXPECT_EQ(run.status.exited, c.exited);
    EXPECT_EQ(run.status.display_code(), c.code);
    EXPECT_EQ(run.status.signal, c.sig);
    EXPECT_EQ(run.status.success(), c.exited && c.code == 0);
    EXPECT_FALSE(run.status.wait_failed);
    EXPECT_FALSE(run.timed_out);
  }
}

TEST(PlatformProcess, CapturesBothStreamsConcurrently) {
  Runtime rt(4);
  auto small = capture(rt, sh("printf 'to out\\n'; printf 'to err' >&2; printf 'more out'"));
  EXPECT_EQ(small.out, "to out\nmore out");
  EXPECT_EQ(small.err, "to err");

  // Far more than a pipe holds, on both streams: a reader that took them one
  // after the other would deadlock here.
  auto big = capture(rt, sh("head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero"));
  EXPECT_TRUE(big.status.success());
  EXPECT_EQ(big.err.size(), 1000000u);
  EXPECT_EQ(big.out.size(), 700000u);

  auto nulls = sh("echo gone; echo gone too >&2");
  nulls.stdout_mode = OutputMode::Null;
  nulls.stderr_mode = OutputMode::Null;
  auto quiet = capture(rt, nulls);
  EXPECT_TRUE(quiet.status.success());
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST(PlatformProcess, StdinIsTheNullDevice) {
  Runtime rt(2);
  SpawnOptions o;
  o.program = "cat";
  auto run = capture(rt, o, 20s);
  EXPECT_FALSE(run.timed_out);
  EXPECT_TRUE(run.status.success());
  EXPECT_EQ(run.out, "");
}

TEST(PlatformProcess, NoDescriptorLeaksAndDefaultSignalState) {
  Runtime rt(2);
  // A descriptor without close-on-exec, and ignored / blocked signals: none of
  // it may reach the child.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 57), 57);
  ::close(fd);
  struct sigaction old_pipe {}, ign {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old_pipe);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The same for a child that ends with the program (it is forked instead).
  for (bool end_with_program : {false, true}) {
    SCOPED_TRACE(end_with_program ? "ends with the program" : "spawned");
    SpawnOptions ls;
    ls.program = "ls";
    ls.args = {"/proc/self/fd"};
    ls.end_with_program = end_with_program;
    auto fds = capture(rt, ls);
    // 3 is the directory ls itself opened to list.
    EXPECT_EQ(fds.out, "0\n1\n2\n3\n");

    // pthread_sigmask only covers this thread; the spawn runs on a pool thread,
    // so also spawn directly from here to cover the mask.
    auto script = sh("grep -E '^Sig(Blk|Ign):' /proc/self/status");
    script.end_with_program = end_with_program;
    auto child = Child::spawn(rt.executor(), script);
    ASSERT_TRUE(child.ok()) << child.error();
    UniqueFd out = child->take_stdout();
    ASSERT_TRUE(out.valid());
    EXPECT_NE(::fcntl(out.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(out.get(), F_GETFL) & O_NONBLOCK, 0);
    auto status = run_sync(rt, child->wait());
    EXPECT_TRUE(status.success());
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(text, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  }

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::close(57);
}

TEST(PlatformProcess, SpawnFailureGivesTheSystemText) {
  Runtime rt(2);
  char dir_template[] = "/tmp/qvpn-proc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string not_exec = std::string(dir_template) + "/plain";
  { std::ofstream(not_exec) << "#!/bin/sh\nexit 0\n"; }
  ::chmod(not_exec.c_str(), 0644);

  struct Case {
    std::string program;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"/nonexistent/qvpn-prog", "No such file or directory"},
      {"qvpn-no-such-program-on-path", "No such file or directory"},
      {not_exec, "Permission denied"},
  };
  for (const auto& c : cases) {
    for (bool end_with_program : {false, true}) {
      SCOPED_TRACE(c.program + (end_with_program ? " (ends with the program)" : ""));
      SpawnOptions o;
      o.program = c.program;
      o.end_with_program = end_with_program;
      auto child = Child::spawn(rt.executor(), o);
      ASSERT_FALSE(child.ok());
      EXPECT_EQ(child.error(), c.text);
      auto run = run_sync(rt, run_and_capture(o));
      ASSERT_FALSE(run.ok());
      EXPECT_EQ(run.error(), c.text);
    }
  }
  ::unlink(not_exec.c_str());
  ::rmdir(dir_template);
}

TEST(PlatformProcess, CancelledWaitLeavesTheChildWaitable) {
  Runtime rt(4);
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  o.kill_on_drop = true;
  auto spawned = Child::spawn(rt.executor(), o);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(*spawned);

  for (int round = 0; round < 3; ++round) {
    auto first = run_sync(rt, [&]() -> asio::awaitable<std::variant<ExitStatus, std::monostate>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
      co_return co_await (child.wait() || t.async_wait(asio::use_awaitable));
    }());
    EXPECT_EQ(first.index(), 1u);
    EXPECT_TRUE(child.id().has_value());
    EXPECT_FALSE(child.try_wait().has_value());
  }

  ASSERT_TRUE(child.kill().ok());
  auto st = run_sync(rt, child.wait());
  EXPECT_FALSE(st.exited);
  EXPECT_EQ(st.signal, SIGKILL);
  EXPECT_EQ(st.display_code(), -1);
  // Reaped: the stored status comes back, and nothing can be signalled.
  auto again = run_sync(rt, child.wait());
  EXPECT_EQ(again.signal, SIGKILL);
  EXPECT_FALSE(child.id().has_value());
  EXPECT_FALSE(child.signal(SIGTERM).ok());
  ASSERT_TRUE(child.try_wait().has_value());
  EXPECT_EQ(child.try_wait()->signal, SIGKILL);
}

TEST(PlatformProcess, ConcurrentWaitsFromSeveralThreads) {
  Runtime rt(4);
  SpawnOptions o;
  o.program = "sleep";
  o.args = {"30"};
  auto spawned = Child::spawn(rt.executor(), o);
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(*spawned);
  std::vector<std::future<ExitStatus>> waits;
  for (int i = 0; i < 8; ++i) waits.push_back(asio::co_spawn(rt.executor(), child.wait(), asio::use_future));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(child.signal(SIGTERM).ok());
  for (auto& w : waits) {
    auto st = w.get();
    EXPECT_EQ(st.signal, SIGTERM);
  }
}

TEST(PlatformProcess, TryWaitSeesTheExit) {
  Runtime rt(2);
  auto spawned = Child::spawn(rt.executor(), sh("exit 7"));
  ASSERT_TRUE(spawned.ok()) << spawned.error();
  Child child = std::move(*spawned);
  std::optional<ExitStatus> st;
  ASSERT_TRUE(eventually([&] { return (st = child.try_wait()).has_value(); }));
  EXPECT_TRUE(st->exited);
  EXPECT_EQ(st->code, 7);
  EXPECT_FALSE(child.id().has_value());
  EXPECT_EQ(run_sync(rt, child.wait()).code, 7);
}

TEST(PlatformProcess, DropKillsOrLeavesRunning) {
  Runtime rt(2);
  {
    SpawnOptions o;
    o.program = "sleep";
    o.args = {"30"};
    o.kill_on_drop = true;
    auto child = Child::spawn(rt.executor(), o);
    ASSERT_TRUE(child.ok()) << child.error();
    pid_t pid = *child->id();
    UniqueFd watch(::pidfd_open(pid, 0));
    ASSERT_TRUE(watch.valid());
    { Child dropped = std::move(*child); }
    // Killed and reaped before the destructor returned.
    pollfd p{watch.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 1);
    siginfo_t info{};
    EXPECT_NE(::waitid(P_PIDFD, static_cast<id_t>(watch.get()), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(errno, ECHILD);
  }
  {
    char dir_template[] = "/tmp/qvpn-proc-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string marker = std::string(dir_template) + "/done";
    auto child = Child::spawn(rt.executor(), sh("sleep 0.5; echo finished > '" + marker + "'"));
    ASSERT_TRUE(child.ok()) << child.error();
    pid_t pid = *child->id();
    // A wait given up first: the background reap must still work after it.
    auto first = run_sync(rt, [&]() -> asio::awaitable<std::variant<ExitStatus, std::monostate>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_return co_await (child->wait() || t.async_wait(asio::use_awaitable));
    }());
    EXPECT_EQ(first.index(), 1u);
    { Child dropped = std::move(*child); }
    // It runs to its end and is reaped by us in the background: no zombie.
    EXPECT_TRUE(eventually([&] { return ::access(marker.c_str(), F_OK) == 0; }));
    EXPECT_TRUE(eventually([&] { return ::access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }));
    ::unlink(marker.c_str());
    ::rmdir(dir_template);
  }
}

// A child started to end with the program gets SIGTERM when the program is
// killed (kill -9), also after the pool thread that started it has ended; one
// started without it lives on.
TEST(PlatformProcess, AChildThatEndsWithTheProgramEndsWhenTheProgramIsKilled) {
  for (bool end_with_program : {true, false}) {
    SCOPED_TRACE(end_with_program ? "ends with the program" : "spawned");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
      pid_t child_pid = -1;
      {
        Runtime rt(2);
        SpawnOptions o;
        o.program = "sleep";
        o.args = {"60"};
        o.stdout_mode = OutputMode::Null;
        o.stderr_mode = OutputMode::Null;
        o.end_with_program = end_with_program;
        auto child = run_sync(rt, [](SpawnOptions o) -> asio::awaitable<Result<Child>> {
          co_return Child::spawn(co_await asio::this_coro::executor, o);
        }(o));
        if (!child.ok()) ::_exit(3);
        child_pid = *child->id();
      }  // the runtime and its threads are gone; the program lives on
      if (::write(report[1], &child_pid, sizeof child_pid) != sizeof child_pid) ::_exit(4);
      for (;;) ::pause();
    }
    ::close(report[1]);
    pid_t child = -1;
    ASSERT_EQ(::read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(report[0]);
    ASSERT_GT(child, 0);
    EXPECT_FALSE(process_finished(child)) << "the child ended while the program still ran";
    ::kill(program, SIGKILL);
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    if (end_with_program) {
      EXPECT_TRUE(eventually([&] { return process_finished(child); }));
    } else {
      EXPECT_FALSE(process_finished(child));
      ::kill(child, SIGKILL);
    }
  }
}

TEST(PlatformProcess, LimitKillsTheWholeGroup) {
  Runtime rt(4);
  auto o = sh("sleep 30 & echo $!; wait");
  o.new_process_group = true;
  auto start = std::chrono::steady_clock::now();
  auto run = capture(rt, o, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.status.exited);
  EXPECT_EQ(run.status.signal, SIGKILL);
  pid_t grandchild = std::atoi(run.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_finished(grandchild); }));
}

TEST(PlatformProcess, NewSessionLeadsItsOwnSessionAndGroupAndIsKilledWhole) {
  Runtime rt(4);
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and the session.
  auto o = sh("echo $$ $(cut -d' ' -f5,6 /proc/$$/stat); sleep 30 & echo $!; wait");
  o.new_session = true;
  auto run = capture(rt, o, 500ms);
  EXPECT_TRUE(run.timed_out);
  std::istringstream in(run.out);
  long pid = 0, pgrp = 0, sid = 0, grandchild = 0;
  in >> pid >> pgrp >> sid >> grandchild;
  ASSERT_GT(pid, 0) << run.out;
  EXPECT_EQ(pgrp, pid);
  EXPECT_EQ(sid, pid);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(eventually([&] { return process_finished(static_cast<pid_t>(grandchild)); }));
}

TEST(PlatformProcess, GrandchildHoldingThePipeDoesNotHang) {
  Runtime rt(4);
  // Not a group: the kill reaches the shell only, its sleep keeps the pipes.
  auto o = sh("sleep 30 & echo $!; wait");
  auto start = std::chrono::steady_clock::now();
  auto run = capture(rt, o, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_TRUE(run.timed_out);
  EXPECT_EQ(run.status.signal, SIGKILL);
  pid_t grandchild = std::atoi(run.out.c_str());
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(process_finished(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(PlatformProcess, FindInPath) {
  auto found = find_in_path("sh");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->substr(found->size() - 3), "/sh");
  EXPECT_EQ(::access(found->c_str(), X_OK), 0);
  EXPECT_EQ(find_in_path("./relative/prog"), std::optional<std::string>("./relative/prog"));
  EXPECT_EQ(find_in_path("/abs/prog"), std::optional<std::string>("/abs/prog"));
  EXPECT_FALSE(find_in_path("qvpn-no-such-program-on-path").has_value());
  EXPECT_FALSE(find_in_path("").has_value());
}

}  // namespace
}  // namespace qvpn
