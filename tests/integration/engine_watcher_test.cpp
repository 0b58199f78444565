// The health watcher's ticks and the automatic reconnect, against the stand-in
// for OpenVPN and a network whose state the test scripts.
#include <gtest/gtest.h>

#include "engine/connect.hpp"
#include "engine/watcher.hpp"
#include "support/engine_harness.hpp"

namespace qvpn::engine {
namespace {

using namespace qvpn::testing;

// kA and kB share eth0 and differ only in gateway, so moving between them is a gateway change on
// one device; kW is a different interface.
const NetworkPath kA{"eth0", "198.18.0.1"};
const NetworkPath kB{"eth0", "198.18.5.1"};
const NetworkPath kW{"wlan0", "198.18.9.1"};

// Each test gets its own temp dir, sink, fake network and fake kill switch, and the engine holds
// the last two. Because e is declared after rt, the engine is destroyed before the runtime.
class WatcherTest : public ::testing::Test {
 protected:
  TempDir tmp;
  RecordingSink sink;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeKillSwitch> ks = std::make_shared<FakeKillSwitch>();
  Runtime rt{4, 2};
  EnginePtr e;

  // The short waits and spacing keep stop and reconnect paths quick. cfg is initialised after e,
  // but SetUp runs only once every member is built, so start() sees the finished config.
  EngineConfig cfg = [] {
    EngineConfig c;
    c.openvpn_system_path = QVPN_FAKE_OPENVPN;
    c.sigterm_grace = 1000ms;
    c.stop_wait = 3000ms;
    c.exit_drain = 300ms;
    c.wait_pass = 30ms;
    c.reconnect_spacing = 50ms;
    return c;
  }();

  // SetUp builds the engine from the default cfg; calling start() again replaces e with an engine
  // built from the changed cfg.
  void SetUp() override { start(); }
  // A test that needs other timings changes cfg and starts again.
  void start() { e = Engine::create({&rt, &sink, cfg, net, ks}); }

  void disconnect() { disconnect_as_user(rt, e); }

  std::string good_profile() {
    auto p = tmp.path() / "good.ovpn";
    write_file(p, "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
    return p.string();
  }

  // An ASSERT failure here returns only from this helper, not from the calling test.
  void connect_and_settle(const std::string& source) {
    ASSERT_TRUE(run_sync(rt, vpn_connect_inner(e, source, "u", "p")).ok());
    ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  }

  // Pretends the tunnel has been up for this long.
  void age_connection(std::int64_t ms) {
    // Moving connected_since_mono_ms back makes the watcher treat the tunnel as older, which lets
    // a test get past the grace windows (3 s for loss, longer for gateway change and resume).
    e->state().with([&](VpnInner& s) { s.connected_since_mono_ms = mono_now_ms() - ms; });
  }

  // A reconnect whose wait finds the route up but no internet; returns once it
  // has started waiting, with a future that is ready when it ends.
  std::future<void> start_waiting_reconnect() {
    // set(path, route and carrier up, internet reachable): the route is up and the internet is
    // unreachable, so the reconnect has to wait.
    net->set(kA, true, false);
    // The promise is held by a shared pointer so the completion handler owns it after this
    // function returns. The handler ignores the exception, so the future becomes ready however the
    // coroutine ends.
    auto done = std::make_shared<std::promise<void>>();
    auto f = done->get_future();
    asio::co_spawn(rt.executor(),
                   auto_reconnect_after_network_change(e, "Base network returned on eth0. Rebuilding VPN."),
                   [done](std::exception_ptr) { done->set_value(); });
    // Returning only after this log guarantees that the caller acts while the reconnect is inside
    // its wait.
    EXPECT_TRUE(sink.wait_for("vpn-log", "[ui] Waiting for internet to return..."));
    return f;
  }

  // One synchronous watcher pass; resume=true makes the pass act as if the system had just
  // resumed.
  void tick(bool resume = false) { run_sync(rt, monitor_network_health_once(e, resume)); }

  // Counts exact matches, so tests can tell a line logged once from one repeated on every tick.
  int count_log(std::string_view line) {
    int n = 0;
    for (auto& l : sink.logs()) n += l == line;
    return n;
  }
  int count_status(std::string_view st) {
    int n = 0;
    for (auto& l : sink.statuses()) n += l == st;
    return n;
  }
};

// The assertion requires the fake's starting path to be kA.
TEST_F(WatcherTest, InactiveTicksOnlyRememberThePath) {
  tick();
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.base_network; }), kA);
}

TEST_F(WatcherTest, LossIsLoggedOnceAndReportedEveryTickThenReturnRebuilds) {
  connect_and_settle(good_profile());
  net->set(kA, false, false);  // carrier lost
  // The connection is brand new, so the loss falls inside the grace window and is not logged.
  tick();  // within 3 s of connecting: ignored
  EXPECT_EQ(count_log("[ui] Base network lost on eth0 via 198.18.0.1. Waiting for it to return..."), 0);
  age_connection(3000);
  sink.clear();
  // Past the window, three ticks produce one loss log but a waiting_network status and a tray text
  // on each tick.
  tick();
  tick();
  tick();
  EXPECT_EQ(count_log("[ui] Base network lost on eth0 via 198.18.0.1. Waiting for it to return..."), 1);
  EXPECT_EQ(count_status("waiting_network"), 3);
  EXPECT_EQ(sink.texts("tray"), (std::vector<std::string>(3, "waiting_network")));
  EXPECT_TRUE(e->state().with([](VpnInner& s) { return s.current_session.has_value(); }))
      << "the session keeps running while the network is gone";

  // The return comes on kB, a different gateway on the same device, and a single tick then runs
  // the whole rebuild through to the reconnect start.
  net->set(kB, true, true);
  sink.clear();
  tick();  // runs the whole rebuild
  auto logs = sink.logs();
  // at gives the index of a line's first occurrence, or logs.size() when the line is absent, so
  // EXPECT_LT(started, n) also proves the last line was logged.
  auto at = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) - logs.begin(); };
  auto n = static_cast<long>(logs.size());
  long reason = at("[ui] Base network returned on eth0 via 198.18.5.1. Rebuilding VPN.");
  long rebuilding = at("[ui] Quelmar VPN is rebuilding the connection on the current network.");
  long stopped = at("[ui] OpenVPN session stopped");
  long stable = at("[ui] Internet is stable on eth0 via 198.18.5.1. Reconnecting VPN...");
  long attempt = at("[ui] Automatic reconnect attempt 1/3");
  long started = at("[ui] Automatic reconnect started.");
  EXPECT_LT(reason, rebuilding);
  EXPECT_LT(rebuilding, stopped);
  EXPECT_LT(stopped, stable);
  EXPECT_LT(stable, attempt);
  EXPECT_LT(attempt, started);
  EXPECT_LT(started, n);
  // Exactly one stabilise line and one wait line show that the wait found the internet on its
  // first pass.
  EXPECT_EQ(count_log("[ui] Internet reachable on eth0 via 198.18.5.1. Waiting for it to stabilize..."), 1);
  EXPECT_EQ(count_log("[ui] Waiting for internet to return..."), 1);
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  EXPECT_EQ(sink.statuses().front(), "waiting_network");
  e->state().with([](VpnInner& s) {
    EXPECT_FALSE(s.reconnect_in_progress);
    EXPECT_FALSE(s.waiting_for_network);
    EXPECT_EQ(s.base_network, kB);
    // sid 2 shows the rebuild created a new session after the first one.
    EXPECT_EQ(s.current_session->sid, 2u);
  });
}

TEST_F(WatcherTest, GatewayChangeAfterTheWindowRebuilds) {
  connect_and_settle(good_profile());
  net->set(kB, true, true);
  age_connection(10000);
  // At 10 s the gateway change only updates the base network; the next check at 25 s rebuilds, so
  // the window ends between those ages.
  tick();
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.base_network; }), kB)
      << "a change soon after connecting only moves the base";
  net->set(kA, true, true);
  age_connection(25000);
  sink.clear();
  tick();
  EXPECT_EQ(count_log("[ui] Base network changed from eth0 via 198.18.5.1 to eth0 via 198.18.0.1. "
                      "Rebuilding VPN."),
            1);
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
}

TEST_F(WatcherTest, ResumeRebuildsOnlyLongAfterConnecting) {
  connect_and_settle(good_profile());
  // A resume right after connecting is ignored; the same resume 20 s later rebuilds.
  tick(true);
  EXPECT_EQ(count_log("[ui] System resume detected. Rebuilding VPN on the current network."), 0);
  age_connection(20000);
  tick(true);
  EXPECT_EQ(count_log("[ui] System resume detected. Rebuilding VPN on the current network."), 1);
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Automatic reconnect started."));
}

TEST_F(WatcherTest, ResumeSeenByASkippedTickIsNotLost) {
  connect_and_settle(good_profile());
  age_connection(30000);
  // The route delay keeps the first tick measuring for 400 ms, so the resume tick started 100 ms
  // later is skipped. The next ordinary tick must still act on that resume.
  net->set_route_delay(400ms);
  std::promise<void> slow_done;
  asio::co_spawn(rt.executor(), monitor_network_health_once(e, false),
                 [&](std::exception_ptr) { slow_done.set_value(); });
  std::this_thread::sleep_for(100ms);
  tick(true);  // skipped: the first tick is still measuring
  EXPECT_EQ(count_log("[ui] System resume detected. Rebuilding VPN on the current network."), 0);
  slow_done.get_future().wait();
  net->set_route_delay(0ms);
  tick(false);
  EXPECT_EQ(count_log("[ui] System resume detected. Rebuilding VPN on the current network."), 1);
}

TEST_F(WatcherTest, ThreeFailedAttemptsGiveUp) {
  connect_and_settle(good_profile());
  // The source of the last connect is gone: every attempt fails the same way.
  auto missing = (tmp.path() / "gone.ovpn").string();
  // Pointing config_source at a path that does not exist makes each attempt fail the same way,
  // which drives the loop to its limit of three.
  e->state().with([&](VpnInner& s) { s.config_source = missing; });
  age_connection(30000);
  run_sync(rt, auto_reconnect_after_network_change(e, "System resume detected. Rebuilding VPN on the current network."));
  for (int n = 1; n <= 3; ++n) {
    EXPECT_EQ(count_log("[ui] Automatic reconnect attempt " + std::to_string(n) + "/3"), 1);
  }
  EXPECT_EQ(count_log("[ui] Automatic reconnect failed: Config file not found: " + missing), 3);
  auto st = sink.statuses();
  ASSERT_GE(st.size(), 2u);
  // After the third failure the error is reported, then disconnected, and connection_wanted is
  // cleared so no further reconnect starts.
  EXPECT_EQ(st[st.size() - 2], "error: Config file not found: " + missing);
  EXPECT_EQ(st.back(), "disconnected");
  e->state().with([](VpnInner& s) {
    EXPECT_FALSE(s.connection_wanted);
    EXPECT_FALSE(s.reconnect_in_progress);
  });
}

TEST_F(WatcherTest, DisconnectCancelsTheWait) {
  connect_and_settle(good_profile());
  auto done = start_waiting_reconnect();
  // Disconnecting while the reconnect waits must end the wait before any attempt is logged.
  disconnect();
  done.wait();
  EXPECT_EQ(count_log("[ui] Network wait cancelled because VPN is no longer requested."), 1);
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 1/3"), 0);
  EXPECT_FALSE(e->state().with([](VpnInner& s) { return s.reconnect_in_progress; }));
}

TEST_F(WatcherTest, ManualConnectDuringTheWaitReplacesTheReconnect) {
  connect_and_settle(good_profile());
  auto done = start_waiting_reconnect();
  net->set(kA, true, true);
  sink.clear();
  connect_and_settle(good_profile());  // the user's own connect
  done.wait();
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 1/3"), 0);
  // The pause gives a late reconnect step time to show itself before the test checks that the
  // status is still connected.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.statuses().back(), "connected");
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.current_status; }), VpnStatus::Connected);
}

TEST_F(WatcherTest, AnInvalidManualConnectDoesNotEndTheReconnect) {
  connect_and_settle(good_profile());
  auto done = start_waiting_reconnect();
  // A blank path is rejected before it touches the pending reconnect, which then makes its first
  // attempt once internet returns.
  EXPECT_EQ(run_sync(rt, vpn_connect_inner(e, "  ", "u", "p")).error(), "configPath is required");
  net->set(kA, true, true);
  done.wait();
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 1/3"), 1);
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
}

// Spawns the automatic reconnect; the future is ready when it has ended.
std::future<void> spawn_reconnect(Runtime& rt, const EnginePtr& e) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  asio::co_spawn(rt.executor(),
                 auto_reconnect_after_network_change(
                     e, "System resume detected. Rebuilding VPN on the current network."),
                 [done](std::exception_ptr) { done->set_value(); });
  return f;
}

TEST_F(WatcherTest, AttemptCancelledByADisconnectIsNotReportedAsStarted) {
  connect_and_settle(good_profile());
  // The attempt's kill-switch run is slow enough to disconnect during it.
  e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  // The 600 ms apply delay leaves a window in which to disconnect during the attempt's kill-switch
  // step.
  ks->apply_delay = 600ms;
  auto done = spawn_reconnect(rt, e);
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Kill switch enabled: applying for config "));
  disconnect();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 1/3"), 1);
  EXPECT_EQ(count_log("[ui] Automatic reconnect started."), 0);
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  e->state().with([](VpnInner& s) {
    EXPECT_FALSE(s.connection_wanted);
    EXPECT_FALSE(s.current_session.has_value());
    EXPECT_FALSE(s.reconnect_in_progress);
  });
}

TEST_F(WatcherTest, DisconnectBetweenTwoAttemptsEndsThem) {
  // The engine is rebuilt so the 1 s pause between attempts is long enough to disconnect inside
  // it.
  cfg.reconnect_spacing = 1000ms;
  start();
  connect_and_settle(good_profile());
  auto missing = (tmp.path() / "gone.ovpn").string();
  e->state().with([&](VpnInner& s) { s.config_source = missing; });
  auto done = spawn_reconnect(rt, e);
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] Automatic reconnect failed: Config file not found: " + missing));
  disconnect();  // during the pause after the first attempt
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 2/3"), 0);
  // rfind(prefix, 0) is npos when the status does not start with "error: ", so the disconnect
  // surfaces no error.
  for (const auto& st : sink.statuses()) EXPECT_EQ(st.rfind("error: ", 0), std::string::npos) << st;
  e->state().with([](VpnInner& s) {
    EXPECT_FALSE(s.connection_wanted);
    EXPECT_FALSE(s.reconnect_in_progress);
  });
}

// Another automatic connect (a tick's) holds the single-flight guard for the
// same wish: the attempt leaves the tunnel to it instead of counting a failure.
TEST_F(WatcherTest, ConnectAlreadyInProgressIsNotAFailedAttempt) {
  connect_and_settle(good_profile());
  // The guard carries the current user_intent, so it stands for the same wish. It is reset at the
  // end so no guard stays behind.
  e->state().with([](VpnInner& s) { s.connect_guard = ConnectGuard{0, s.user_intent, true}; });
  run_sync(rt, auto_reconnect_after_network_change(
                   e, "System resume detected. Rebuilding VPN on the current network."));
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 1/3"), 1);
  EXPECT_EQ(count_log("[ui] Automatic reconnect attempt 2/3"), 0);
  EXPECT_EQ(count_log("[ui] Automatic reconnect failed: VPN connect already in progress."), 0);
  EXPECT_EQ(count_log("[ui] Automatic reconnect started."), 0);
  for (const auto& st : sink.statuses()) EXPECT_EQ(st.rfind("error: ", 0), std::string::npos) << st;
  e->state().with([](VpnInner& s) {
    EXPECT_TRUE(s.connection_wanted);
    EXPECT_FALSE(s.reconnect_in_progress);
    s.connect_guard.reset();
  });
}

TEST_F(WatcherTest, AlternatingPathsNeverStabilise) {
  connect_and_settle(good_profile());
  // The counts in this test show a stabilise line each time the path differs from the previous
  // probe (kA, kW, kA, kW: four lines). The fifth probe repeats kW, and the wait returns kW.
  net->script_probes({kA, kW, kA, kW, kW});
  sink.clear();
  auto path = run_sync(rt, wait_for_internet(e, e->state().with([](VpnInner& s) { return s.user_intent; })));
  EXPECT_EQ(path, kW);
  EXPECT_EQ(count_log("[ui] Internet reachable on eth0 via 198.18.0.1. Waiting for it to stabilize..."), 2);
  EXPECT_EQ(count_log("[ui] Internet reachable on wlan0 via 198.18.9.1. Waiting for it to stabilize..."), 2);
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.base_network; }), kW);
}

TEST_F(WatcherTest, KillSwitchWaitUsesRouteAndCarrierOnly) {
  connect_and_settle(good_profile());
  e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  // With the kill switch on and the internet unreachable, the wait still returns kA from route and
  // carrier, and the unchanged probe_count shows that no probe was sent.
  net->set(kA, true, false);  // the table blocks every probe
  int probes_before = net->probe_count();
  auto path = run_sync(rt, wait_for_internet(e, e->state().with([](VpnInner& s) { return s.user_intent; })));
  EXPECT_EQ(path, kA);
  EXPECT_EQ(net->probe_count(), probes_before);
}

TEST_F(WatcherTest, WaitingConnectIsCompletedByTheReturnRow) {
  net->set(kA, true, false);
  // The connect succeeds yet ends in waiting_network because there is no internet. The next tick
  // with internet up logs the return and finishes the connect.
  ASSERT_TRUE(run_sync(rt, vpn_connect_inner(e, good_profile(), "u", "p")).ok());
  EXPECT_EQ(sink.statuses().back(), "waiting_network");
  net->set(kA, true, true);
  tick();
  EXPECT_EQ(count_log("[ui] Base network returned on eth0 via 198.18.0.1. Rebuilding VPN."), 1);
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
}

}  // namespace
}  // namespace qvpn::engine
