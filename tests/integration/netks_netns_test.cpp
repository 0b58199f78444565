// The network path, carrier, probe and kill-switch table against the real
// kernel: two network namespaces joined by a veth pair (198.18.0.0/24), the
// real ip and nft. The measurements run inside the client namespace through a
// small probe program started with `ip netns exec`, which also gives it that
// namespace's /sys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect.hpp"
#include "engine/engine.hpp"
#include "engine/killswitch.hpp"
#include "engine/killswitch_setting.hpp"
#include "integration/netks_util.hpp"
#include "platform/runtime.hpp"
#include "support/engine_harness.hpp"
#include "support/proxy_env.hpp"

#ifndef NETKS_PROBE
#error "NETKS_PROBE must name the probe program"
#endif
#ifndef QVPN_FAKE_OPENVPN
#error "QVPN_FAKE_OPENVPN must name the fixture program"
#endif

namespace qvpn::engine {
namespace {

using netks::sh_quote;
using netks::write_file;
using netks::write_script;
using qvpn::testing::run_sync;
using qvpn::testing::ScratchDir;

int sh(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

std::string capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// A program left running in the background (a listener), killed at the end.
class Background {
 public:
  explicit Background(std::vector<std::string> argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Background() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_) std::fclose(out_);
  }
  std::string first_line() {
    char buf[256];
    if (!out_ || !std::fgets(buf, sizeof buf, out_)) return {};
    std::string s = buf;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    const std::string pid = std::to_string(::getpid());
    client_ = "netksc" + pid;
    server_ = "netkss" + pid;
    if (sh("ip netns add " + client_ + " 2>/dev/null") != 0)
      GTEST_SKIP() << "ip netns is not available";
    made_ = true;
    ASSERT_EQ(sh("ip netns add " + server_), 0);
    ASSERT_EQ(sh(in_client("ip link add vc type veth peer name vs netns " + server_)), 0);
    ASSERT_EQ(sh(in_client("ip addr add 198.18.0.2/24 dev vc")), 0);
    ASSERT_EQ(sh(in_server("ip addr add 198.18.0.1/24 dev vs")), 0);
    for (const auto& cmd : {in_client("ip link set lo up"), in_client("ip link set vc up"),
                            in_server("ip link set lo up"), in_server("ip link set vs up")})
      ASSERT_EQ(sh(cmd), 0) << cmd;
    ASSERT_EQ(sh(in_client("ip route add default via 198.18.0.1 dev vc")), 0);
  }
  void TearDown() override {
    if (!made_) return;
    sh("ip netns del " + client_ + " 2>/dev/null");
    sh("ip netns del " + server_ + " 2>/dev/null");
  }

  std::string in_client(const std::string& cmd) const {
    return "ip netns exec " + client_ + " " + cmd;
  }
  std::string in_server(const std::string& cmd) const {
    return "ip netns exec " + server_ + " " + cmd;
  }
  std::string probe(const std::string& args) const {
    return capture(in_client(std::string(NETKS_PROBE) + " " + args));
  }

  std::string client_, server_;
  bool made_ = false;
};

TEST_F(NetnsTest, RouteAndCarrier) {
  struct Step {
    const char* name;
    std::string setup;  // run first, "" for nothing
    std::string route;
    std::string usable;  // probe of vc's carrier
  };
  const std::vector<Step> steps = {
      {"default route via the gateway", "", "route dev=vc gw=198.18.0.1", "usable 1"},
      {"peer down: no carrier", in_server("ip link set vs down"), "route dev=vc gw=198.18.0.1",
       "usable 0"},
      {"peer up again", in_server("ip link set vs up"), "route dev=vc gw=198.18.0.1", "usable 1"},
      {"route deleted", in_client("ip route del default"), "route none", "usable 1"},
      {"route without a gateway", in_client("ip route add default dev vc"), "route dev=vc gw=-",
       "usable 1"},
      {"moved to another gateway",
       in_client("ip route replace default via 198.18.0.254 dev vc onlink"),
       "route dev=vc gw=198.18.0.254", "usable 1"},
  };
  for (const auto& s : steps) {
    if (!s.setup.empty()) {
      ASSERT_EQ(sh(s.setup), 0) << s.name;
    }
    EXPECT_EQ(probe("route"), s.route) << s.name;
    EXPECT_EQ(probe("usable vc"), s.usable) << s.name;
  }
  // The own interface of a link that is down refuses the carrier read: usable.
  ASSERT_EQ(sh(in_client("ip link set vc down")), 0);
  EXPECT_EQ(probe("usable vc"), "usable 1");
  EXPECT_EQ(probe("usable no-such-if"), "usable 1");
}

TEST_F(NetnsTest, TunnelDefaultRouteIsPassedOver) {
  if (sh(in_client("ip tuntap add dev tun7 mode tun")) != 0)
    GTEST_SKIP() << "no tun device support";
  ASSERT_EQ(sh(in_client("ip link set tun7 up")), 0);
  ASSERT_EQ(sh(in_client("ip route replace default via 198.18.0.1 dev vc metric 100")), 0);
  ASSERT_EQ(sh(in_client("ip route del default via 198.18.0.1 dev vc metric 0")), 0);
  ASSERT_EQ(sh(in_client("ip route add default dev tun7 metric 1")), 0);
  const std::string listing = capture(in_client("ip route show default"));
  ASSERT_EQ(listing.rfind("default dev tun7", 0), 0u) << listing;
  EXPECT_EQ(probe("route"), "route dev=vc gw=198.18.0.1");
}

long elapsed_ms(const std::string& reach_line) {
  auto pos = reach_line.find("ms=");
  return pos == std::string::npos ? -1 : std::stol(reach_line.substr(pos + 3));
}

TEST_F(NetnsTest, Probe) {
  Background listener({"ip", "netns", "exec", server_, NETKS_PROBE, "listen", "198.18.0.1", "443"});
  ASSERT_EQ(listener.first_line(), "listening");
  // Port 444 answers nothing at all.
  ASSERT_EQ(sh(in_server("nft add table inet netks")), 0);
  ASSERT_EQ(sh(in_server("nft 'add chain inet netks in { type filter hook input priority 0; }'")),
            0);
  ASSERT_EQ(sh(in_server("nft add rule inet netks in tcp dport 444 drop")), 0);

  std::string ok = probe("reach 198.18.0.1 443 20000");
  EXPECT_EQ(ok.substr(0, ok.find(" ms=")), "reach vc via 198.18.0.1");

  // Refused at once: the answer comes long before the generous limit.
  std::string refused = probe("reach 198.18.0.1 445 20000");
  EXPECT_EQ(refused.substr(0, refused.find(" ms=")), "reach none");
  EXPECT_LT(elapsed_ms(refused), 20000);

  // No answer: given up when the limit passes, not before.
  std::string silent = probe("reach 198.18.0.1 444 1500");
  EXPECT_EQ(silent.substr(0, silent.find(" ms=")), "reach none");
  EXPECT_GE(elapsed_ms(silent), 1500);

  // Without carrier there is no attempt at all.
  ASSERT_EQ(sh(in_server("ip link set vs down")), 0);
  std::string nocarrier = probe("reach 198.18.0.1 443 20000");
  EXPECT_EQ(nocarrier.substr(0, nocarrier.find(" ms=")), "reach none");
  EXPECT_LT(elapsed_ms(nocarrier), 20000);
}

// The real nftables table inside the client namespace, made and removed by a
// stand-in helper; nft reached through a wrapper that enters the namespace.
TEST_F(NetnsTest, KillSwitchTable) {
  ScratchDir dir;
  const std::string nft_in_ns = dir / "nft";
  write_script(nft_in_ns, "exec ip netns exec " + client_ + " nft \"$@\"");
  const std::string helper = dir / "quelmar-vpn-helper";
  const std::string helper_fails = dir / "helper-fails";
  write_script(helper,
               "case \"$2\" in\n"
               "  enable) exec ip netns exec " +
                   client_ +
                   " nft add table inet quelmarkillswitch ;;\n"
                   "  disable) ip netns exec " +
                   client_ +
                   " nft delete table inet quelmarkillswitch 2>/dev/null; exit 0 ;;\n"
                   "esac\nexit 2");
  write_script(helper_fails, "echo 'not permitted' >&2; exit 1");
  const std::string profile = dir / "profile.ovpn";
  write_file(profile, "client\n");

  Runtime rt(4, 2);
  EngineConfig cfg;
  cfg.nft_program = nft_in_ns;
  cfg.helper_path = helper;
  cfg.pkexec_program = dir / "no-pkexec";
  HelperKillSwitch ks(rt, cfg);

  EXPECT_EQ(run_sync(rt, ks.query_killswitch_table()).state, TableState::Absent);
  ASSERT_TRUE(run_sync(rt, ks.apply_kill_switch(true, "  " + profile + "  ")).ok());
  EXPECT_EQ(run_sync(rt, ks.query_killswitch_table()).state, TableState::Present);
  ASSERT_TRUE(run_sync(rt, ks.apply_kill_switch(true, profile)).ok())
      << "enable again while present";
  ASSERT_TRUE(run_sync(rt, ks.apply_kill_switch(false, std::nullopt)).ok());
  EXPECT_EQ(run_sync(rt, ks.query_killswitch_table()).state, TableState::Absent);

  // Asked by a user without the privilege, nft cannot tell: Unknown, not Absent.
  if (sh("command -v setpriv >/dev/null") == 0) {
    EngineConfig unpriv = cfg;
    unpriv.nft_program = dir / "nft-unprivileged";
    write_script(unpriv.nft_program,
                 "exec ip netns exec " + client_ +
                     " setpriv --reuid=65534 --regid=65534 --clear-groups nft \"$@\"");
    TableQuery q = run_sync(rt, HelperKillSwitch(rt, unpriv).query_killswitch_table());
    EXPECT_EQ(q.state, TableState::Unknown);
    EXPECT_NE(q.reason.find("Operation not permitted"), std::string::npos) << q.reason;
  }

  // The clean-up after a stop: a helper that cannot act leaves the table,
  // and the warning says so; one that can removes it silently.
  const std::string warning =
      "[ui] WARNING: kill switch nft table still exists after disable attempt. Internet may remain "
      "blocked.";
  for (bool helper_works : {false, true}) {
    ASSERT_EQ(sh(in_client("nft add table inet quelmarkillswitch")), 0);
    qvpn::testing::RecordingSink sink;
    EngineParts parts;
    parts.runtime = &rt;
    parts.sink = &sink;
    parts.config = cfg;
    parts.config.helper_path = helper_works ? helper : helper_fails;
    EnginePtr e = Engine::create(std::move(parts));
    run_sync(rt, cleanup_killswitch_when_disabled(e));
    if (helper_works) {
      EXPECT_TRUE(sink.logs().empty());
      EXPECT_NE(sh(in_client("nft list table inet quelmarkillswitch >/dev/null 2>&1")), 0);
    } else {
      EXPECT_EQ(sink.logs(), std::vector<std::string>{warning});
    }
  }
  sh(in_client("nft delete table inet quelmarkillswitch 2>/dev/null"));
}

// The kill-switch flag and the real table in the client namespace, through the
// engine: a stand-in helper that makes and removes the table (its enable waits
// while a gate file exists, so a test can hold the helper's turn), nft entered
// into the namespace, and the stand-in for OpenVPN.
class NetnsKillSwitch : public NetnsTest {
 protected:
  void SetUp() override {
    NetnsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    nft_ = dir_ / "nft";
    // Asked as an unprivileged user once the file "unprivileged" exists.
    write_script(nft_, "if [ -e " + sh_quote(dir_ / "unprivileged") + " ]; then exec ip netns exec " +
                           client_ +
                           " setpriv --reuid=65534 --regid=65534 --clear-groups nft \"$@\"; fi\n"
                           "exec ip netns exec " + client_ + " nft \"$@\"");
    write_script(helper_, "echo \"$2\" >> " + sh_quote(calls_) +
                              "\ncase \"$2\" in\n"
                              "  enable) while [ -e " + sh_quote(gate_) + " ]; do sleep 0.02; done\n"
                              "    ip netns exec " + client_ +
                              " nft add table inet quelmarkillswitch ;;\n"
                              "  disable) ip netns exec " + client_ +
                              " nft delete table inet quelmarkillswitch 2>/dev/null; exit 0 ;;\n"
                              "esac");
    profile_ = (tmp_.path() / "profile.ovpn").string();
    qvpn::testing::write_file(profile_, "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
    EngineConfig cfg;
    cfg.nft_program = nft_;
    cfg.helper_path = helper_;
    cfg.pkexec_program = dir_ / "no-pkexec";
    cfg.openvpn_system_path = QVPN_FAKE_OPENVPN;
    e_ = Engine::create(
        {&rt_, &sink_, cfg, std::make_shared<qvpn::testing::FakeNetwork>(), nullptr});
  }

  Status set(bool on, std::optional<std::string> path = std::nullopt) {
    return run_sync(rt_, set_kill_switch(e_, on, std::move(path)));
  }
  bool flag() { return e_->state().with([](VpnInner& s) { return s.kill_switch_enabled; }); }
  bool table_present() {
    return sh(in_client("nft list table inet quelmarkillswitch >/dev/null 2>&1")) == 0;
  }
  std::vector<std::string> calls() { return netks::read_lines(calls_); }
  // Holds the helper's turn with an enable that waits at the gate.
  std::future<Status> hold_turn() {
    write_file(gate_, "");
    const std::size_t before = calls().size();
    auto held =
        asio::co_spawn(rt_.executor(), e_->killswitch().apply_kill_switch(true, profile_),
                       asio::use_future);
    for (int i = 0; i < 500 && calls().size() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls().size(), before + 1);
    return held;
  }
  void open_gate() { std::filesystem::remove(gate_); }
  void disconnect() { run_sync(rt_, vpn_disconnect(e_)); }
  void TearDown() override {
    if (e_) {
      open_gate();
      disconnect();
    }
    NetnsTest::TearDown();
  }

  qvpn::testing::TempDir tmp_;  // the engine's private directory
  ScratchDir dir_;
  std::string nft_, helper_ = dir_ / "quelmar-vpn-helper", calls_ = dir_ / "calls.log",
                    gate_ = dir_ / "gate", profile_;
  qvpn::testing::RecordingSink sink_;
  Runtime rt_{4, 2};
  EnginePtr e_;
};

// A connect that read the flag as on queues its enable behind a disable: when
// its turn comes the switch is off, and it must not put the table back.
TEST_F(NetnsKillSwitch, ConnectQueuedBehindADisableLeavesTheTableGone) {
  ASSERT_TRUE(set(true, profile_).ok());
  ASSERT_TRUE(table_present());
  auto held = hold_turn();
  auto disable = asio::co_spawn(rt_.executor(), set_kill_switch(e_, false, std::nullopt),
                                asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the disable waits for its turn
  auto connect = asio::co_spawn(rt_.executor(), vpn_connect_inner(e_, profile_, "u", "p"),
                                asio::use_future);
  ASSERT_TRUE(sink_.wait_for_log_prefix("[ui] Kill switch enabled: applying for config "));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // its enable waits too
  open_gate();
  EXPECT_TRUE(held.get().ok());
  EXPECT_TRUE(disable.get().ok());
  EXPECT_TRUE(connect.get().ok());

  EXPECT_FALSE(flag());
  EXPECT_FALSE(table_present()) << "the switch is reported off while its table blocks traffic";
  auto c = calls();
  auto last_disable = std::find(c.rbegin(), c.rend(), "disable");
  ASSERT_NE(last_disable, c.rend());
  EXPECT_EQ(last_disable, c.rbegin()) << "an enable ran after the disable";
}

// On, then at once off: the enable still downloading its profile when the
// disable finishes gives up instead of putting the table in place.
TEST_F(NetnsKillSwitch, EnableOvertakenByADisableGivesUp) {
  qvpn::testing::ScopedProxyEnv no_proxy;
  netks::LoopbackPort server(true);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/p.ovpn";
  auto enable = asio::co_spawn(rt_.executor(), set_kill_switch(e_, true, url), asio::use_future);
  ASSERT_TRUE(server.pending(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(set(false).ok());
  ASSERT_TRUE(server.answer_next(
      "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nclient\n",
      std::chrono::milliseconds(5000)));
  Status st = enable.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), kKillSwitchEnableOvertaken);
  EXPECT_TRUE(sink_.has("vpn-log",
                        "[ui] Kill switch enable failed: " + std::string(kKillSwitchEnableOvertaken)));
  EXPECT_FALSE(flag());
  EXPECT_FALSE(table_present());
  EXPECT_EQ(calls(), std::vector<std::string>{"disable"});

  // A later enable is not held back by that disable.
  EXPECT_TRUE(set(true, profile_).ok());
  EXPECT_TRUE(flag());
  EXPECT_TRUE(table_present());
}

// nft cannot be asked (an unprivileged user): the helper's disable succeeded,
// so the switch turns off, and the log says the table's removal is
// unconfirmed rather than claiming it.
TEST_F(NetnsKillSwitch, DisableThatCannotBeConfirmedSaysSo) {
  if (sh("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "needs setpriv";
  ASSERT_TRUE(set(true, profile_).ok());
  write_file(dir_ / "unprivileged", "");
  sink_.clear();
  Status st = set(false);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(flag());
  // nft's own wording of the refusal differs between its versions.
  const std::string text = kill_switch_table_unknown_text("@");
  const std::string lead = text.substr(0, text.find('@')), end = text.substr(text.find('@') + 1);
  bool warned = false;
  for (const auto& line : sink_.logs())
    if (line.rfind(lead + "nft: ", 0) == 0 && line.find("Operation not permitted") != std::string::npos &&
        line.ends_with(end))
      warned = true;
  EXPECT_TRUE(warned);
  EXPECT_TRUE(sink_.has("vpn-log", "[ui] Kill switch set: false"));
  EXPECT_EQ(calls().back(), "disable");
}

}  // namespace
}  // namespace qvpn::engine
