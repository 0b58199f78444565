// The kill switch and the network path against real child processes: fixture
// scripts stand in for the privileged helper, pkexec, nft and ip; the probe
// connects over loopback.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/connect.hpp"
#include "engine/engine.hpp"
#include "engine/killswitch.hpp"
#include "engine/killswitch_setting.hpp"
#include "engine/system_network.hpp"
#include "integration/netks_util.hpp"
#include "platform/runtime.hpp"
#include "support/engine_harness.hpp"

namespace qvpn::engine {
namespace {

using netks::LoopbackPort;
using netks::NetFixture;
using netks::read_file;
using netks::read_lines;
using netks::sh_quote;
using netks::write_file;
using netks::write_script;
using qvpn::testing::eventually;
using qvpn::testing::process_finished;
using qvpn::testing::RecordingSink;
using qvpn::testing::run_sync;
using qvpn::testing::ScratchDir;

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Sets PATH for one scope.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& first_dir) {
    const char* old = std::getenv("PATH");
    old_ = old ? old : "";
    ::setenv("PATH", (first_dir + ":" + old_).c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

// A helper that logs "helper <elevated> <args>" and runs the direct or the
// elevated body; a pkexec that logs "pkexec <args>" and runs its body (by
// default: the helper, marked as elevated).
struct HelperFixture {
  ScratchDir dir;
  std::string log = dir / "calls.log";
  std::string helper = dir / "quelmar-vpn-helper";
  std::string pkexec = dir / "pkexec";
  std::string profile = dir / "profile.ovpn";

  HelperFixture() { write_file(profile, "client\n"); }

  void make(const std::string& direct_body, const std::string& elevated_body = "exit 0",
            const std::string& pkexec_body = "NETKS_ELEVATED=1 exec \"$@\"") {
    write_script(helper, "echo \"helper ${NETKS_ELEVATED:-0} $*\" >> " + sh_quote(log) +
                             "\nif [ \"${NETKS_ELEVATED:-0}\" = 1 ]; then\n" + elevated_body +
                             "\nelse\n" + direct_body + "\nfi");
    write_script(pkexec, "echo \"pkexec $*\" >> " + sh_quote(log) + "\n" + pkexec_body);
  }
  EngineConfig config() const {
    EngineConfig c;
    c.helper_path = helper;
    c.pkexec_program = pkexec;
    return c;
  }
  std::vector<std::string> calls() const { return read_lines(log); }
  std::string expand(std::string s) const {
    s = replace_all(std::move(s), "{P}", profile);
    return replace_all(std::move(s), "{H}", helper);
  }
};

// The helper object with its direct run (the disable that never asks the
// user) reachable, to see the failure texts that no caller shows.
struct DirectRuns : HelperKillSwitch {
  using HelperKillSwitch::HelperKillSwitch;
  using HelperKillSwitch::disable_quietly;
};

struct ApplyCase {
  const char* name;
  bool enable;
  std::optional<std::string> path;
  std::string direct, elevated, pkexec;
  std::string error;  // empty: success
  std::vector<std::string> calls;
};

TEST(NetksKillSwitch, ApplyTable) {
  const std::string dflt_pk = "NETKS_ELEVATED=1 exec \"$@\"";
  const std::vector<ApplyCase> cases = {
      {"enable without a path",
       true,
       std::nullopt,
       "exit 0",
       "exit 0",
       dflt_pk,
       "config_path is required when enabling kill switch.",
       {}},
      {"enable with a blank path",
       true,
       " \t \n",
       "exit 0",
       "exit 0",
       dflt_pk,
       "config_path is required when enabling kill switch.",
       {}},
      {"enable with a missing profile",
       true,
       "  /nonexistent/netks/x.ovpn \n",
       "exit 0",
       "exit 0",
       dflt_pk,
       "config_path does not exist: /nonexistent/netks/x.ovpn",
       {}},
      {"direct success skips pkexec and gets the trimmed path",
       true,
       "  {P} \n",
       "exit 0",
       "exit 0",
       "exit 1",
       "",
       {"helper 0 killswitch enable --config {P}"}},
      {"direct failure, then one pkexec with the same arguments",
       true,
       "{P}",
       "exit 1",
       "exit 0",
       dflt_pk,
       "",
       {"helper 0 killswitch enable --config {P}", "pkexec {H} killswitch enable --config {P}",
        "helper 1 killswitch enable --config {P}"}},
      {"disable ignores the path",
       false,
       "/nonexistent/ignored",
       "exit 0",
       "exit 0",
       dflt_pk,
       "",
       {"helper 0 killswitch disable"}},
      {"disable falls back to pkexec",
       false,
       std::nullopt,
       "exit 1",
       "exit 0",
       dflt_pk,
       "",
       {"helper 0 killswitch disable", "pkexec {H} killswitch disable",
        "helper 1 killswitch disable"}},
      {"dialog dismissed, message on stderr only",
       true,
       "{P}",
       "exit 1",
       "exit 0",
       "echo 'Error executing command as another user: Request dismissed' >&2; exit 126",
       "Kill switch helper failed.\n\nError executing command as another user: Request dismissed\n",
       {"helper 0 killswitch enable --config {P}", "pkexec {H} killswitch enable --config {P}"}},
      {"blank streams become empty",
       false,
       std::nullopt,
       "exit 1",
       "exit 0",
       "printf '\\n\\n  \\n'; printf '\\n' >&2; exit 2",
       "Kill switch helper failed.\n\n",
       {"helper 0 killswitch disable", "pkexec {H} killswitch disable"}},
      {"elevated helper fails with both streams",
       true,
       "{P}",
       "exit 1",
       "printf 'out line\\n'; printf 'err line\\n' >&2; exit 3",
       dflt_pk,
       "Kill switch helper failed.\nout line\n\nerr line\n",
       {"helper 0 killswitch enable --config {P}", "pkexec {H} killswitch enable --config {P}",
        "helper 1 killswitch enable --config {P}"}},
      {"streams kept whole and untrimmed",
       false,
       std::nullopt,
       "exit 1",
       "printf '  out'; exit 4",
       dflt_pk,
       "Kill switch helper failed.\n  out\n",
       {"helper 0 killswitch disable", "pkexec {H} killswitch disable",
        "helper 1 killswitch disable"}},
      {"invalid UTF-8 repaired",
       false,
       std::nullopt,
       "exit 1",
       "printf 'bad \\377\\n' >&2; exit 1",
       dflt_pk,
       "Kill switch helper failed.\n\nbad \xEF\xBF\xBD\n",
       {"helper 0 killswitch disable", "pkexec {H} killswitch disable",
        "helper 1 killswitch disable"}},
      {"direct death by a signal is a failure",
       false,
       std::nullopt,
       "kill -9 $$",
       "exit 0",
       dflt_pk,
       "",
       {"helper 0 killswitch disable", "pkexec {H} killswitch disable",
        "helper 1 killswitch disable"}},
  };
  Runtime rt(4, 2);
  for (const auto& c : cases) {
    HelperFixture f;
    f.make(c.direct, c.elevated, c.pkexec);
    HelperKillSwitch ks(rt, f.config());
    std::optional<std::string> path;
    if (c.path) path = f.expand(*c.path);
    Status st = run_sync(rt, ks.apply_kill_switch(c.enable, path));
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.name << ": " << (st.ok() ? "" : st.error());
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error(), c.error) << c.name;
    }
    std::vector<std::string> expected;
    for (const auto& line : c.calls) expected.push_back(f.expand(line));
    EXPECT_EQ(f.calls(), expected) << c.name;
  }
}

TEST(NetksKillSwitch, HelperMissingStartsNothing) {
  Runtime rt(2, 1);
  HelperFixture f;
  f.make("exit 0");
  EngineConfig cfg = f.config();
  cfg.helper_path = f.dir / "not-installed";
  DirectRuns ks(rt, cfg);
  const std::string text = "Kill switch helper missing: " + cfg.helper_path;
  for (bool enable : {true, false}) {
    Status st = run_sync(rt, ks.apply_kill_switch(enable, f.profile));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), text);
  }
  Status direct = run_sync(rt, ks.disable_quietly());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), text);
  EXPECT_TRUE(f.calls().empty());
}

TEST(NetksKillSwitch, StartFailures) {
  Runtime rt(2, 1);
  HelperFixture f;
  f.make("exit 1");
  EngineConfig cfg = f.config();
  cfg.pkexec_program = f.dir / "no-pkexec-here";
  DirectRuns ks(rt, cfg);
  Status st = run_sync(rt, ks.apply_kill_switch(false, std::nullopt));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Failed to start pkexec: No such file or directory");

  // A helper file that cannot be executed: the direct run cannot start.
  ::chmod(f.helper.c_str(), 0644);
  Status direct = run_sync(rt, ks.disable_quietly());
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(direct.error(), "Failed to start kill switch helper: Permission denied");
}

TEST(NetksKillSwitch, PkexecFoundOnPathAndStdinClosed) {
  Runtime rt(2, 1);
  HelperFixture f;
  const std::string bin = f.dir / "bin";
  f.make("readlink /proc/$$/fd/0 >> " + sh_quote(f.log) + "; exit 1",
         "readlink /proc/$$/fd/0 >> " + sh_quote(f.log) + "; exit 0");
  write_script(bin + "/pkexec",
               "echo \"path-pkexec $*\" >> " + sh_quote(f.log) + "\nNETKS_ELEVATED=1 exec \"$@\"");
  EngineConfig cfg = f.config();
  cfg.pkexec_program = "pkexec";
  HelperKillSwitch ks(rt, cfg);
  Status st = [&] {
    ScopedPath p(bin);
    return run_sync(rt, ks.apply_kill_switch(false, std::nullopt));
  }();
  EXPECT_TRUE(st.ok());
  const std::vector<std::string> expected = {"helper 0 killswitch disable", "/dev/null",
                                             "path-pkexec " + f.helper + " killswitch disable",
                                             "helper 1 killswitch disable", "/dev/null"};
  EXPECT_EQ(f.calls(), expected);
}

TEST(NetksKillSwitch, HelperRunsAndQueriesNeverOverlap) {
  Runtime rt(8, 2);
  HelperFixture f;
  // Each run marks its start and end; a second run starting inside the first
  // would show two starts in a row.
  const std::string mark = "echo \"start $2\" >> " + sh_quote(f.log) +
                           "; sleep 0.2; echo \"end $2\" >> " + sh_quote(f.log);
  f.make(mark + "; exit 0");
  EngineConfig cfg = f.config();
  cfg.nft_program = f.dir / "nft";
  write_script(cfg.nft_program, "echo 'start nft' >> " + sh_quote(f.log) +
                                    "; sleep 0.2; echo 'end nft' >> " + sh_quote(f.log) +
                                    "; exit 0");
  HelperKillSwitch ks(rt, cfg);

  std::vector<std::future<Status>> applies;
  std::vector<std::future<TableQuery>> queries;
  for (int i = 0; i < 3; ++i) {
    applies.push_back(
        asio::co_spawn(rt.executor(), ks.apply_kill_switch(true, f.profile), asio::use_future));
    applies.push_back(
        asio::co_spawn(rt.executor(), ks.apply_kill_switch(false, std::nullopt), asio::use_future));
    queries.push_back(
        asio::co_spawn(rt.executor(), ks.query_killswitch_table(), asio::use_future));
  }
  for (auto& a : applies) EXPECT_TRUE(a.get().ok());
  for (auto& q : queries) EXPECT_EQ(q.get().state, TableState::Present);

  std::vector<std::string> marks;
  for (const auto& line : f.calls())
    if (line.starts_with("start") || line.starts_with("end")) marks.push_back(line);
  ASSERT_EQ(marks.size(), 18u);
  for (std::size_t i = 0; i < marks.size(); i += 2) {
    EXPECT_TRUE(marks[i].starts_with("start ")) << i << ": " << marks[i];
    EXPECT_EQ(marks[i + 1], "end " + marks[i].substr(6)) << i;
  }
}

TEST(NetksKillSwitch, RecordRunsOnlyAfterSuccessAndDisableUnlessOn) {
  Runtime rt(2, 1);
  HelperFixture f;
  f.make("exit 0");
  HelperKillSwitch ks(rt, f.config());
  int recorded = 0;
  std::function<void()> record = [&recorded] { ++recorded; };
  std::function<bool()> wanted = [] { return true; };
  std::function<bool()> not_wanted = [] { return false; };
  auto applied = run_sync(rt, ks.apply_kill_switch_in_turn(true, f.profile, wanted, record));
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(applied->ok());
  EXPECT_EQ(recorded, 1);
  applied = run_sync(rt, ks.apply_kill_switch_in_turn(true, "   ", wanted, record));
  ASSERT_TRUE(applied.has_value());
  EXPECT_FALSE(applied->ok());
  EXPECT_EQ(recorded, 1);
  // No longer wanted when its turn comes: nothing runs, nothing is recorded.
  EXPECT_FALSE(run_sync(rt, ks.apply_kill_switch_in_turn(true, f.profile, not_wanted, record)));
  EXPECT_EQ(recorded, 1);

  std::function<bool()> on = [] { return true; };
  EXPECT_FALSE(run_sync(rt, ks.disable_unless(on)).has_value());
  EXPECT_EQ(f.calls(),
            std::vector<std::string>{"helper 0 killswitch enable --config " + f.profile});
}

TEST(NetksKillSwitch, StopCleanUpDoesNotQueueBehindAnApplyInFlight) {
  Runtime rt(2, 1);
  HelperFixture f;
  // An enable that takes its time, as one waiting for the polkit dialog would.
  f.make("[ \"$2\" = enable ] && sleep 2; exit 0");
  HelperKillSwitch ks(rt, f.config());
  auto enable = asio::co_spawn(rt.executor(), ks.apply_kill_switch(true, f.profile), asio::use_future);
  ASSERT_TRUE(eventually([&] { return !f.calls().empty(); }, std::chrono::seconds(2)));
  std::function<bool()> off = [] { return false; };
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_sync(rt, ks.disable_unless(off)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(enable.get().ok());
  EXPECT_EQ(f.calls(),
            std::vector<std::string>{"helper 0 killswitch enable --config " + f.profile});
}

// A helper that exits but leaves a process of its own holding its output:
// the run ends with the helper, and the turn is free again for the next run
// and for the table query.
TEST(NetksKillSwitch, HelperLeavingAChildOnItsOutputIsNotWaitedFor) {
  Runtime rt(2, 1);
  HelperFixture f;
  const std::string held = f.dir / "held";
  f.make("sleep 30 &\necho $! > " + sh_quote(held) + ".tmp; mv " + sh_quote(held) + ".tmp " +
         sh_quote(held) + "\necho applied; exit 0");
  EngineConfig cfg = f.config();
  cfg.nft_program = f.dir / "nft";
  write_script(cfg.nft_program, "exit 0");
  HelperKillSwitch ks(rt, cfg);

  auto applied = asio::co_spawn(rt.executor(), ks.apply_kill_switch(true, f.profile), asio::use_future);
  ASSERT_EQ(applied.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "the run waited for the helper's child";
  EXPECT_TRUE(applied.get().ok());
  auto query = asio::co_spawn(rt.executor(), ks.query_killswitch_table(), asio::use_future);
  ASSERT_EQ(query.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(query.get().state, TableState::Present);

  pid_t child = 0;
  std::istringstream(read_file(held)) >> child;
  ASSERT_GT(child, 0);
  EXPECT_FALSE(process_finished(child)) << "the child was still meant to hold the output";
  ::kill(child, SIGKILL);
  EXPECT_EQ(f.calls(), std::vector<std::string>{"helper 0 killswitch enable --config " + f.profile});
}

// A direct run that does not exit is ended at its limit with what it started,
// and fails with the helper's failure text; the change then goes through
// pkexec as after any failed direct run.
TEST(NetksKillSwitch, HangingDirectRunIsEndedAtItsLimit) {
  Runtime rt(2, 1);
  HelperFixture f;
  const std::string started = f.dir / "started";
  f.make("sleep 120 &\necho \"$$ $!\" > " + sh_quote(started) + ".tmp; mv " + sh_quote(started) +
             ".tmp " + sh_quote(started) + "\nwait",
         "exit 0");
  EngineConfig cfg = f.config();
  // Long enough for the stand-in to say it started on a loaded machine.
  cfg.helper_limit = std::chrono::milliseconds(1000);
  DirectRuns ks(rt, cfg);

  auto direct = asio::co_spawn(rt.executor(), ks.disable_quietly(), asio::use_future);
  ASSERT_EQ(direct.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the hanging helper was waited for without a limit";
  Status st = direct.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Kill switch helper failed.\n\n");
  pid_t helper_pid = 0, child_pid = 0;
  std::istringstream(read_file(started)) >> helper_pid >> child_pid;
  ASSERT_GT(child_pid, 0);
  EXPECT_TRUE(process_finished(helper_pid)) << "the hanging helper was left running";
  EXPECT_TRUE(eventually([&] { return process_finished(child_pid); }, std::chrono::seconds(2)))
      << "a process of the helper's group was left running";

  std::filesystem::remove(started);
  Status applied = run_sync(rt, ks.apply_kill_switch(true, f.profile));
  EXPECT_TRUE(applied.ok()) << applied.error();
  EXPECT_EQ(f.calls(), (std::vector<std::string>{
                           "helper 0 killswitch disable",
                           "helper 0 killswitch enable --config " + f.profile,
                           "pkexec " + f.helper + " killswitch enable --config " + f.profile,
                           "helper 1 killswitch enable --config " + f.profile}));
  std::istringstream(read_file(started)) >> helper_pid >> child_pid;
  EXPECT_TRUE(eventually([&] { return process_finished(child_pid); }, std::chrono::seconds(2)));
}

#ifndef QVPN_RAISED_HELPER
#error "QVPN_RAISED_HELPER must name the fixture program"
#endif

// The setuid stand-in for a helper with more rights than the program,
// installed for one test, and the unprivileged user the program's side runs
// as (in a child process of the test, so that only its reap can take the
// helper's zombie away).
struct RaisedHelper {
  static constexpr uid_t kNobody = 65534;
  ScratchDir dir;
  std::string helper = dir / "quelmar-vpn-helper";
  std::string work = dir / "work";  // the user's, for the stand-ins' files
  std::string started = work + "/started", release = work + "/release";
  std::string pkexec = dir / "pkexec";
  std::string profile = dir / "profile.ovpn";
  std::string outcome = work + "/outcome";

  void install(const std::string& pkexec_body) {
    ::chmod(dir.path().c_str(), 0755);
    std::filesystem::copy_file(QVPN_RAISED_HELPER, helper);
    ASSERT_EQ(::chown(helper.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(helper.c_str(), 04755), 0);
    std::filesystem::create_directory(work);
    ASSERT_EQ(::chown(work.c_str(), kNobody, kNobody), 0);
    write_script(pkexec, pkexec_body);
    write_file(profile, "client\n");
  }
  // In the forked child: the user, and the stand-in's folder.
  void become_the_user() const {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(90);
    ::setenv("QVPN_RAISED_DIR", work.c_str(), 1);
  }
  EngineConfig config() const {
    EngineConfig cfg;
    cfg.helper_path = helper;
    cfg.pkexec_program = pkexec;
    cfg.helper_limit = std::chrono::milliseconds(300);
    return cfg;
  }
  // In the test: the program's side has ended, and no root process is left
  // waiting, in every case.
  void wait_for(pid_t program) const {
    int wst = 0;
    ASSERT_EQ(::waitpid(program, &wst, 0), program);
    write_file(release, "");
    ASSERT_TRUE(WIFEXITED(wst) && WEXITSTATUS(wst) == 0) << "the program's side ended with " << wst;
  }
};

// A direct run past its limit by a helper that runs with more rights than the
// program (the stand-in installed setuid root, the program an unprivileged
// user) cannot be ended. The change fails at the limit instead of holding the
// turn until the helper likes to end, makes no retry through pkexec beside it,
// and the helper is still reaped once it ends.
TEST(NetksKillSwitch, ADirectRunThatCannotBeEndedFailsAtItsLimitWithoutPkexec) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the setuid stand-in needs root";
  RaisedHelper r;
  const std::string log = r.work + "/calls.log";
  r.install("echo pkexec >> " + sh_quote(log) + "\nexit 0");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string &started = r.started, &release = r.release, &profile = r.profile,
                    &outcome = r.outcome;

  // The program's side runs in a child process of this test, as the user: the
  // helper is its child, so only its reap can take the helper's zombie away.
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    r.become_the_user();
    EngineConfig cfg = r.config();
    Runtime rt(2, 1);
    HelperKillSwitch ks(rt, cfg);
    // Ends a change that waits for the helper, so that the test fails on the
    // time taken rather than hanging.
    constexpr auto kHelperEnds = std::chrono::seconds(8);
    std::thread releaser([&] {
      if (!eventually([&] { return std::filesystem::exists(release); }, kHelperEnds))
        write_file(release, "");
    });
    const auto t0 = std::chrono::steady_clock::now();
    Status st = run_sync(rt, ks.apply_kill_switch(true, profile));
    const auto took = std::chrono::steady_clock::now() - t0;
    pid_t helper_pid = 0;
    std::istringstream(read_file(started)) >> helper_pid;
    std::ostringstream o;
    // The limit, the 500 ms after the kill and at most 500 ms of reading.
    o << (st.ok() ? "ok" : st.error()) << "|"
      << (took < kHelperEnds / 2 ? "at the limit" : "after the helper") << "|"
      << (helper_pid > 0 && !process_finished(helper_pid) ? "running" : "not running");
    write_file(release, "");
    const bool reaped = helper_pid > 0 && eventually([&] {
      return !std::filesystem::exists("/proc/" + std::to_string(helper_pid));
    }, std::chrono::seconds(5));
    o << "|" << (reaped ? "reaped" : "not reaped");
    write_file(outcome, o.str());
    releaser.join();
    ::_exit(0);
  }
  r.wait_for(program);
  EXPECT_EQ(read_file(outcome), "Kill switch helper failed.\n\n|at the limit|running|reaped");
  EXPECT_EQ(read_lines(log), std::vector<std::string>{}) << "pkexec ran";
}

// The same helper left running by a disable that failed at its limit: an
// enable the user asks for next succeeds, and then the late disable ends and
// takes the table away. The switch then shows off, as the table is: what the
// last run that ended did, not what the last one that started did.
TEST(NetksKillSwitch, TheSwitchFollowsAHelperRunThatEndsAfterALaterChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the setuid stand-in needs root";
  RaisedHelper r;
  r.install("exit 1");
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string at_once = r.work + "/at-once", table = r.work + "/table";
  const std::string &started = r.started, &release = r.release, &profile = r.profile,
                    &outcome = r.outcome;

  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    r.become_the_user();
    ::setenv("TMPDIR", r.work.c_str(), 1);
    EngineConfig cfg = r.config();
    RecordingSink sink;
    Runtime rt(2, 1);
    EngineParts parts;
    parts.runtime = &rt;
    parts.sink = &sink;
    parts.config = cfg;
    parts.network = std::make_shared<qvpn::testing::FakeNetwork>();
    EnginePtr e = Engine::create(std::move(parts));
    auto shown = [&] {
      return e->state().with([](VpnInner& s) { return s.kill_switch_enabled; }) ? "on" : "off";
    };
    std::ostringstream o;
    write_file(at_once, "");
    Status st = run_sync(rt, set_kill_switch(e, true, profile));
    o << (st.ok() ? "enabled" : st.error()) << "|" << shown() << "|";
    std::filesystem::remove(at_once);
    st = run_sync(rt, set_kill_switch(e, false, std::nullopt));
    o << (st.ok() ? "disabled" : "disable failed") << "|" << shown() << "|"
      << (std::filesystem::exists(started) ? "left running" : "not running") << "|";
    write_file(at_once, "");
    st = run_sync(rt, set_kill_switch(e, true, profile));
    o << (st.ok() ? "enabled" : st.error()) << "|" << shown() << "|";
    write_file(release, "");
    const bool gone = eventually([&] { return !std::filesystem::exists(table); });
    const bool followed = eventually([&] { return std::string(shown()) == "off"; });
    o << (gone ? "table gone" : "table kept") << "|" << shown();
    if (followed)
      o << "|" << (sink.has("vpn-log",
                            "[ui] A kill switch helper run left running past its limit has "
                            "ended; kill switch set: false")
                       ? "logged"
                       : "not logged");
    write_file(outcome, o.str());
    ::_exit(0);
  }
  r.wait_for(program);
  EXPECT_EQ(read_file(outcome),
            "enabled|on|disable failed|on|left running|enabled|on|table gone|off|logged");
}

struct TableCase {
  const char* name;
  std::string nft_body;
  TableState state;
  std::string reason;
};

TEST(NetksKillSwitch, TableQueryTable) {
  const std::vector<TableCase> cases = {
      {"listed", "exit 0", TableState::Present, ""},
      {"no such table",
       "echo 'Error: No such file or directory' >&2; echo 'list table inet quelmarkillswitch' >&2; "
       "exit 1",
       TableState::Absent, ""},
      {"not permitted", "echo 'Error: Could not process rule: Operation not permitted' >&2; exit 1",
       TableState::Unknown, "nft: Error: Could not process rule: Operation not permitted"},
      {"other exit code, no text", "exit 3", TableState::Unknown, "nft exited with code 3"},
      {"killed by a signal", "kill -9 $$", TableState::Unknown, "nft was ended by signal 9"},
      {"hangs past the limit", "exec sleep 30", TableState::Unknown,
       "nft did not answer within 300 ms"},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    ScratchDir dir;
    EngineConfig cfg;
    cfg.nft_program = dir / "nft";
    cfg.nft_fallback_path = dir / "absent-nft";
    cfg.system_program_limit = std::chrono::milliseconds(300);
    write_script(cfg.nft_program, "echo \"$*\" > " + sh_quote(dir / "args") + "\n" + c.nft_body);
    HelperKillSwitch ks(rt, cfg);
    TableQuery q = run_sync(rt, ks.query_killswitch_table());
    EXPECT_EQ(q.state, c.state) << c.name;
    EXPECT_EQ(q.reason, c.reason) << c.name;
    EXPECT_EQ(read_file(dir / "args"), "list table inet quelmarkillswitch\n") << c.name;
  }
}

// A stuck ip or nft holds up a measurement or a stop for 5 s at most: with the
// program's own limit, not a test's, the stuck nft is given up on after 5 s.
TEST(NetksSystemPrograms, AStuckNftIsGivenUpOnAfterFiveSeconds) {
  Runtime rt(2, 1);
  ScratchDir dir;
  EngineConfig cfg;
  cfg.nft_program = dir / "nft";
  write_script(cfg.nft_program, "exec sleep 30");
  HelperKillSwitch ks(rt, cfg);
  const auto start = std::chrono::steady_clock::now();
  TableQuery q = run_sync(rt, ks.query_killswitch_table());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(q.state, TableState::Unknown);
  EXPECT_EQ(q.reason, "nft did not answer within 5 s");
}

TEST(NetksKillSwitch, NftLookup) {
  Runtime rt(2, 1);
  ScratchDir dir;
  const std::string bin = dir / "bin";
  write_script(bin + "/nft", "exit 0");
  write_script(dir / "fallback-nft", "exit 0");
  write_script(dir / "fallback-nft-absent", "echo 'Error: No such file or directory' >&2; exit 1");

  EngineConfig cfg;
  cfg.nft_program = "netks-no-such-nft";
  cfg.nft_fallback_path = dir / "fallback-nft";
  EXPECT_EQ(run_sync(rt, HelperKillSwitch(rt, cfg).query_killswitch_table()).state,
            TableState::Present)
      << "falls back when nft is not on PATH";

  cfg.nft_fallback_path = dir / "missing";
  TableQuery none = run_sync(rt, HelperKillSwitch(rt, cfg).query_killswitch_table());
  EXPECT_EQ(none.state, TableState::Unknown);
  EXPECT_EQ(none.reason, "nft was not found");

  ScopedPath p(bin);
  cfg.nft_program = "nft";
  cfg.nft_fallback_path = dir / "fallback-nft-absent";
  EXPECT_EQ(run_sync(rt, HelperKillSwitch(rt, cfg).query_killswitch_table()).state,
            TableState::Present)
      << "PATH comes before the fallback";
}

// A kill switch whose table query answers as the test says. `in_turn` runs
// when a turn is taken, standing for what completes ahead of the clean-up in
// the helper's queue; a change waits until released.
class ScriptedCleanup final : public KillSwitchOps {
 public:
  explicit ScriptedCleanup(TableQuery answer) : answer_(std::move(answer)) {}
  std::function<void()> in_turn;
  std::atomic<bool> changing{false};
  std::atomic<bool> release{false};
  std::atomic<int> quiet_disables{0};
  std::atomic<int> queries{0};

 protected:
  asio::awaitable<Status> change(bool, const std::optional<std::string>&) override {
    changing = true;
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!release) {
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return ok_status();
  }
  asio::awaitable<Status> disable_quietly() override {
    ++quiet_disables;
    co_return ok_status();
  }
  asio::awaitable<TableQuery> query_table() override {
    ++queries;
    co_return answer_;
  }
  asio::awaitable<TurnHold> take_turn() override {
    if (in_turn) in_turn();
    co_return nullptr;
  }

 private:
  TableQuery answer_;
};

struct CleanupCase {
  const char* name;
  bool kill_switch_on;
  std::string nft_body;
  std::vector<std::string> calls;
  std::vector<std::string> logs;
};

TEST(NetksCleanup, Table) {
  const std::string warning =
      "[ui] WARNING: kill switch nft table still exists after disable attempt. Internet may remain "
      "blocked.";
  const std::vector<CleanupCase> cases = {
      {"kill switch on: nothing runs", true, "exit 0", {}, {}},
      {"table left behind", false, "exit 0", {"helper 0 killswitch disable", "nft"}, {warning}},
      {"table gone",
       false,
       "echo 'Error: No such file or directory' >&2; exit 1",
       {"helper 0 killswitch disable", "nft"},
       {}},
      {"cannot ask nft",
       false,
       "echo 'Error: Could not process rule: Operation not permitted' >&2; exit 1",
       {"helper 0 killswitch disable", "nft"},
       {"[ui] Could not check the kill switch nft table: nft: Error: Could not process rule: "
        "Operation not "
        "permitted"}},
  };
  Runtime rt(4, 2);
  for (const auto& c : cases) {
    HelperFixture f;
    f.make("exit 1");  // cannot act without elevation; pkexec must never be asked
    EngineConfig cfg = f.config();
    cfg.nft_program = f.dir / "nft";
    write_script(cfg.nft_program, "echo nft >> " + sh_quote(f.log) + "\n" + c.nft_body);
    RecordingSink sink;
    EngineParts parts;
    parts.runtime = &rt;
    parts.sink = &sink;
    parts.config = cfg;
    EnginePtr e = Engine::create(std::move(parts));
    e->state().with([&](VpnInner& s) { s.kill_switch_enabled = c.kill_switch_on; });
    run_sync(rt, cleanup_killswitch_when_disabled(e));
    EXPECT_EQ(f.calls(), c.calls) << c.name;
    EXPECT_EQ(sink.logs(), c.logs) << c.name;
    if (c.logs.empty()) {
      EXPECT_TRUE(sink.events().empty()) << c.name;
    }
    if (std::string(c.name) == "cannot ask nft") {
      // Said once per run, not after every stop.
      run_sync(rt, cleanup_killswitch_when_disabled(e));
      EXPECT_EQ(sink.logs(), c.logs) << c.name;
    }
  }
}

// The clean-up's sequence, whatever kill switch stands behind it: one quiet
// disable and one table query unless the switch is on when its turn comes or
// a change is in flight, and the answer decides the report.
TEST(NetksCleanup, ReportFollowsTheAnswerOfAnyKillSwitch) {
  const std::string warning =
      "[ui] WARNING: kill switch nft table still exists after disable attempt. Internet may remain "
      "blocked.";
  enum class Ahead { Nothing, ChangeInFlight, EnabledInTurn };
  struct Case {
    const char* name;
    TableQuery answer;
    Ahead ahead;
    bool cleans;
    std::vector<std::string> logs;
  };
  const std::vector<Case> cases = {
      {"table left", TableQuery{TableState::Present, {}}, Ahead::Nothing, true, {warning}},
      {"table gone", TableQuery{TableState::Absent, {}}, Ahead::Nothing, true, {}},
      {"cannot ask", TableQuery{TableState::Unknown, "nft was not found"}, Ahead::Nothing, true,
       {"[ui] Could not check the kill switch nft table: nft was not found"}},
      {"change in flight", TableQuery{TableState::Present, {}}, Ahead::ChangeInFlight, false, {}},
      {"enabled ahead in the turn", TableQuery{TableState::Present, {}}, Ahead::EnabledInTurn,
       false, {}},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    RecordingSink sink;
    auto ks = std::make_shared<ScriptedCleanup>(c.answer);
    EngineParts parts;
    parts.runtime = &rt;
    parts.sink = &sink;
    parts.killswitch = ks;
    EnginePtr e = Engine::create(std::move(parts));
    std::future<Status> in_flight;
    if (c.ahead == Ahead::ChangeInFlight) {
      in_flight = asio::co_spawn(rt.executor(), ks->apply_kill_switch(false, std::nullopt),
                                 asio::use_future);
      ASSERT_TRUE(eventually([&] { return ks->changing.load(); })) << c.name;
    }
    if (c.ahead == Ahead::EnabledInTurn)
      ks->in_turn = [raw = e.get()] {  // the engine owns ks: no shared handle here
        raw->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
      };
    run_sync(rt, cleanup_killswitch_when_disabled(e));
    ks->release = true;
    if (in_flight.valid()) {
      EXPECT_TRUE(in_flight.get().ok()) << c.name;
    }
    EXPECT_EQ(ks->quiet_disables.load(), c.cleans ? 1 : 0) << c.name;
    EXPECT_EQ(ks->queries.load(), c.cleans ? 1 : 0) << c.name;
    EXPECT_EQ(sink.logs(), c.logs) << c.name;
  }
}

// ---- network path through a fixture ip and a loopback probe ----

TEST(NetksSystemNetwork, PrimaryPathThroughIp) {
  struct Case {
    const char* name;
    std::string ip_body;
    std::optional<NetworkPath> expected;
  };
  const std::vector<Case> cases = {
      {"tunnel then physical",
       "printf 'default dev tun0 scope link\\ndefault via 192.168.1.1 dev eth0 proto dhcp\\n'",
       NetworkPath{"eth0", "192.168.1.1"}},
      {"no gateway", "printf 'default dev wlan0 scope link\\n'",
       NetworkPath{"wlan0", std::nullopt}},
      {"exit status 1 with output", "printf 'default dev eth0\\n'; exit 1", std::nullopt},
      {"killed", "printf 'default dev eth0\\n'; kill -9 $$", std::nullopt},
      {"stderr ignored", "printf 'junk\\n' >&2; printf 'default dev eth1\\n'",
       NetworkPath{"eth1", std::nullopt}},
      {"no output", "exit 0", std::nullopt},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    NetFixture f(c.ip_body, "");
    SystemNetworkOps ops(rt, f.cfg);
    EXPECT_EQ(run_sync(rt, ops.get_primary_network_path()), c.expected) << c.name;
    EXPECT_EQ(read_file(f.dir / "args"), "route show default\n") << c.name;
  }
  EngineConfig missing;
  missing.ip_program = "netks-no-such-ip";
  SystemNetworkOps ops(rt, missing);
  EXPECT_EQ(run_sync(rt, ops.get_primary_network_path()), std::nullopt);
}

// "table absent" is recognised by nft's English text, so neither nft nor ip
// speaks the desktop's language.
TEST(NetksSystemNetwork, IpAndNftRunInTheCLocale) {
  struct ScopedLocale {
    std::optional<std::string> old;
    ScopedLocale() {
      if (const char* v = std::getenv("LC_ALL")) old = v;
      ::setenv("LC_ALL", "de_DE.UTF-8", 1);
    }
    ~ScopedLocale() {
      if (old) ::setenv("LC_ALL", old->c_str(), 1);
      else ::unsetenv("LC_ALL");
    }
  } locale;
  Runtime rt(2, 1);
  const std::string record = "echo \"$LC_ALL\" > \"$(dirname \"$0\")/locale-$(basename \"$0\")\"\n";
  NetFixture f(record + "printf 'default dev eth0\\n'", "");
  SystemNetworkOps ops(rt, f.cfg);
  EXPECT_EQ(run_sync(rt, ops.get_primary_network_path()), (NetworkPath{"eth0", std::nullopt}));
  EXPECT_EQ(read_file(f.dir / "locale-ip"), "C\n");

  EngineConfig cfg;
  cfg.nft_program = f.dir / "nft";
  // Like the real nft, the stand-in says "no such table" in the language it
  // is run in: only in the C locale is the table's absence recognised.
  write_script(cfg.nft_program,
               record +
                   "if [ \"$LC_ALL\" = C ]; then echo 'Error: No such file or directory' >&2\n"
                   "else echo 'Fehler: Datei oder Verzeichnis nicht gefunden' >&2; fi\nexit 1");
  HelperKillSwitch ks(rt, cfg);
  EXPECT_EQ(run_sync(rt, ks.query_killswitch_table()).state, TableState::Absent);
  EXPECT_EQ(read_file(f.dir / "locale-nft"), "C\n");
}

// Whether any process of the group still runs.
bool group_runs(pid_t pgid) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stoi(name)) == pgid && !process_finished(std::stoi(name))) return true;
  }
  return false;
}

TEST(NetksSystemNetwork, StuckIpIsEndedAtTheLimit) {
  Runtime rt(2, 1);
  ScratchDir dir;
  EngineConfig cfg;
  // Long enough for the stand-in to say it started on a loaded machine.
  cfg.system_program_limit = std::chrono::milliseconds(1000);
  cfg.ip_program = dir / "ip";
  // The stand-in leaves a child of its own in its group, then hangs.
  const std::string started = dir / "started";
  write_script(cfg.ip_program, "sleep 120 &\necho \"$$ $!\" > " + sh_quote(started) + ".tmp; mv " +
                                   sh_quote(started) + ".tmp " + sh_quote(started) + "\nwait");
  SystemNetworkOps ops(rt, cfg);

  const auto t0 = std::chrono::steady_clock::now();
  auto route = asio::co_spawn(rt.executor(), ops.get_primary_network_path(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
  ASSERT_EQ(route.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the stuck ip was waited for without a limit";
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(route.get(), std::nullopt);
  EXPECT_GE(elapsed, cfg.system_program_limit);
  EXPECT_LT(elapsed, cfg.system_program_limit + std::chrono::seconds(10));

  pid_t ip_pid = 0, child_pid = 0;
  std::istringstream(read_file(started)) >> ip_pid >> child_pid;
  ASSERT_GT(child_pid, 0);
  EXPECT_TRUE(process_finished(ip_pid)) << "the stuck ip was left running";
  // Killed with its whole group, not only the program itself.
  EXPECT_TRUE(eventually([&] { return !group_runs(ip_pid) && process_finished(child_pid); },
                         std::chrono::seconds(2)))
      << "a process of the stuck ip's group was left running";
}

TEST(NetksSystemNetwork, ProbeTable) {
  struct Case {
    const char* name;
    std::string ip_body;
    std::string carrier;  // "" for no carrier file
    bool listening;
    std::string host;
    bool reachable;
  };
  const std::string route = "printf 'default via 127.0.0.1 dev lo\\n'";
  const std::vector<Case> cases = {
      {"carrier up, listening", route, "1\n", true, "127.0.0.1", true},
      {"carrier down: no connection attempt", route, "0\n", true, "127.0.0.1", false},
      {"no carrier file counts as usable", route, "", true, "127.0.0.1", true},
      {"refused", route, "1\n", false, "127.0.0.1", false},
      {"no default route", "exit 0", "1\n", true, "127.0.0.1", false},
      {"ip fails", route + "; exit 1", "1\n", true, "127.0.0.1", false},
      {"a host name is not looked up", route, "1\n", true, "localhost", false},
  };
  Runtime rt(2, 1);
  for (const auto& c : cases) {
    NetFixture f(c.ip_body, c.carrier);
    LoopbackPort port(c.listening);
    f.cfg.probe_host = c.host;
    f.cfg.probe_port = port.port();
    f.cfg.probe_timeout = std::chrono::milliseconds(30000);
    SystemNetworkOps ops(rt, f.cfg);
    auto path = run_sync(rt, ops.internet_is_reachable());
    if (c.reachable) {
      EXPECT_EQ(path, (NetworkPath{"lo", "127.0.0.1"})) << c.name;
    } else {
      EXPECT_EQ(path, std::nullopt) << c.name;
    }
    if (c.listening) {
      EXPECT_EQ(port.completed(), c.reachable ? 1 : 0) << c.name;
    }
  }
}

}  // namespace
}  // namespace qvpn::engine
