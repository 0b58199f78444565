// The engine against a program that stands in for OpenVPN: real child
// processes, real pipes, real signals, real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "engine/connect.hpp"
#include "engine/profile.hpp"
#include "engine/watcher.hpp"
#include "tests/ordinary_profiles.hpp"
#include "support/engine_harness.hpp"
#include "support/http_fixture.hpp"

#ifndef QVPN_FAKE_OPENVPN
#error "QVPN_FAKE_OPENVPN must name the fixture program"
#endif

namespace qvpn::engine {
namespace {

using namespace qvpn::testing;

class SessionTest : public ::testing::Test {
 protected:
  // Declared before the runtime: sessions still running at the end of a test
  // use them until the runtime has shut down.
  TempDir tmp;
  RecordingSink sink;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeKillSwitch> ks = std::make_shared<FakeKillSwitch>();
  Runtime rt{4, 2};
  EngineConfig cfg = fake_openvpn_config(QVPN_FAKE_OPENVPN);
  EnginePtr e;

  void start() { e = Engine::create({&rt, &sink, cfg, net, ks}); }

  // A profile whose lines script the stand-in.
  std::string profile(const std::string& name, const std::string& script) {
    auto p = tmp.path() / name;
    write_file(p, script);
    return p.string();
  }

  Status connect(const std::string& source, std::string user = "alice",
                 std::string pass = "s3cret pass") {
    return run_sync(rt, vpn_connect_inner(e, source, user, pass));
  }

  void disconnect() { disconnect_as_user(rt, e); }
  // Connects through a stand-in that, once `go` exists, restarts as OpenVPN
  // does on a ping-restart, prints `after_restart` and waits for its end.
  void connect_then_restart_on(const std::filesystem::path& go, std::string_view after_restart) {
    auto p = profile("p.ovpn", std::string(kTunnelUp) + "# wait-file " + go.string() +
                                   "\n# out SIGUSR1[soft,ping-restart] received, process "
                                   "restarting\n" + std::string(after_restart) + "# wait-term\n");
    ASSERT_TRUE(connect(p).ok());
    ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  }

  bool session_gone() {
    return eventually([&] { return e->state().with([](VpnInner& s) { return !s.current_session; }); });
  }

  VpnStatus status() { return e->state().with([](VpnInner& s) { return s.current_status; }); }
};

TEST_F(SessionTest, ConnectsRunsOpenvpnWithItsArgumentsAndStopsIt) {
  start();
  auto rec = tmp.path() / "record.txt";
  auto p = profile("local.ovpn", "# record " + rec.string() +
                                     "\n# out hello\n# err TUN/TAP device tun0 opened\n# err Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect("  " + p + " \n").ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));

  auto recorded = read_file(rec);
  std::string auth = (tmp.private_dir() / "auth-1.txt").string();
  EXPECT_EQ(recorded, "--config\n" + p + "\n--auth-user-pass\n" + auth +
                          "\n--auth-nocache\n--redirect-gateway\ndef1\n--verb\n3\n--persist-tun\n"
                          "--redirect-gateway\nipv6\n--\n"
                          "alice\ns3cret pass\n--\n600\n");
  EXPECT_TRUE(e->state().with([](VpnInner& s) { return s.connected_since_ms.has_value(); }));

  auto st = sink.statuses();
  std::vector<std::string> want_status = {"disconnected", "connecting", "connected"};
  EXPECT_EQ(st, want_status);
  auto logs = sink.logs();
  ASSERT_GE(logs.size(), 6u);
  EXPECT_EQ(logs[0], "[ui] Connecting using config: " + p);
  EXPECT_EQ(logs[1], "[ui] Starting OpenVPN (sid=1)");
  EXPECT_EQ(logs[2], "[ui] Using config file: " + p);
  EXPECT_EQ(logs[3], std::string("[ui] OpenVPN binary: ") + QVPN_FAKE_OPENVPN);

  sink.clear();
  disconnect();
  logs = sink.logs();
  ASSERT_GE(logs.size(), 4u);
  EXPECT_EQ(logs[0], "[ui] Stop requested");
  EXPECT_EQ(logs[1], "[ui] Stop signal received, terminating OpenVPN...");
  EXPECT_EQ(logs[2].rfind("[ui] Sending SIGTERM to OpenVPN pid=", 0), 0u);
  EXPECT_EQ(logs[3], "[ui] OpenVPN exited after SIGTERM (code=-1)");
  EXPECT_EQ(logs.back(), "[ui] OpenVPN session stopped");
  EXPECT_EQ(sink.statuses(), std::vector<std::string>{"disconnected"});
  EXPECT_FALSE(fs::exists(auth));
  EXPECT_TRUE(fs::exists(p)) << "a profile of the user's own is never deleted";
  EXPECT_EQ(status(), VpnStatus::Disconnected);
}

// OpenVPN restarting by itself after the tunnel was up: "connecting" until its
// next success line, then "connected" again, each once and with the tray; the
// connected time starts anew. An exit in the middle of a restart is the exit
// of a session that had connected.
TEST_F(SessionTest, ARestartOfOpenvpnsOwnReportsConnectingUntilItCompletes) {
  start();
  auto held = tmp.path() / "restart-held";
  auto again = tmp.path() / "again";
  auto last = tmp.path() / "last";
  auto p = profile("restart.ovpn",
                   "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-file " + held.string() +
                       "\n# out [server] Inactivity timeout (--ping-restart), restarting\n"
                       "# out SIGUSR1[soft,ping-restart] received, process restarting\n"
                       "# out Restart pause, 1 second(s)\n"
                       "# wait-file " + again.string() +
                       "\n# out Preserving previous TUN/TAP instance: tun0\n# out Initialization Sequence Completed\n# wait-file " + last.string() +
                       "\n# out SIGHUP[hard,] received, process restarting\n# exit 0\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  auto since = [&] { return e->state().with([](VpnInner& s) { return s.connected_since_ms; }); };
  const auto first_since = since();
  ASSERT_TRUE(first_since.has_value());

  sink.clear();
  write_file(held, "");
  ASSERT_TRUE(sink.wait_for("vpn-log", "Restart pause, 1 second(s)"));
  EXPECT_EQ(sink.statuses(), std::vector<std::string>{"connecting"});
  EXPECT_EQ(sink.texts("tray"), std::vector<std::string>{"connecting"});
  EXPECT_EQ(status(), VpnStatus::Connecting);
  EXPECT_FALSE(since().has_value());

  std::this_thread::sleep_for(5ms);  // a later wall-clock millisecond for the new start
  sink.clear();
  write_file(again, "");
  ASSERT_TRUE(sink.wait_for("tray", "connected"));  // the tray follows the status event
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN reports Initialization Sequence Completed"));
  EXPECT_EQ(sink.texts("tray"), std::vector<std::string>{"connected"});
  ASSERT_TRUE(since().has_value());
  EXPECT_GT(*since(), *first_since);

  sink.clear();
  write_file(last, "");
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] OpenVPN exited (code=0)"));
  ASSERT_TRUE(session_gone());
  EXPECT_EQ(sink.statuses(), (std::vector<std::string>{"connecting", "disconnected"}));
  EXPECT_TRUE(e->state().with([](VpnInner& s) { return s.connection_wanted; }))
      << "an exit after connecting is no failure, also in the middle of a restart";
}

TEST_F(SessionTest, OutputLinesAreForwardedAsRead) {
  start();
  auto p = profile("lines.ovpn",
                   "# raw-out 'crlf\\r\\ntwo-cr\\r\\r\\n\\nbad \\xff!\\n'\n"
                   "# err on stderr\n# raw-out no newline at end\n# exit 0\n");
  net->set_reachable(true);
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] OpenVPN exited (code=0)"));
  ASSERT_TRUE(session_gone());
  auto logs = sink.logs();
  auto has = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) != logs.end(); };
  EXPECT_TRUE(has("crlf"));
  EXPECT_TRUE(has("two-cr\r"));
  EXPECT_TRUE(has(""));
  EXPECT_TRUE(has("bad \xEF\xBF\xBD!"));
  EXPECT_TRUE(has("on stderr"));
  EXPECT_TRUE(has("no newline at end"));
  // Exit before connecting with the internet up is an error.
  EXPECT_TRUE(sink.has("vpn-status",
                       "error: OpenVPN exited before connection was established (code=0)."));
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  EXPECT_FALSE(e->state().with([](VpnInner& s) { return s.connection_wanted; }));
}

TEST_F(SessionTest, AuthFailurePrintedJustBeforeExitIsAlwaysAnAuthFailure) {
  start();
  auto p = profile("auth.ovpn", "# out AUTH: Received control message: AUTH_FAILED\n# exit 1\n");
  for (int i = 0; i < 15; ++i) {
    sink.clear();
    ASSERT_TRUE(connect(p).ok());
    ASSERT_TRUE(sink.wait_for("vpn-status", "disconnected", 10s));
    ASSERT_TRUE(session_gone());
    auto st = sink.statuses();
    // "disconnected" from the stop, "connecting", then the outcome.
    std::vector<std::string> want = {"disconnected", "connecting",
                                     "error: OpenVPN authentication failed (AUTH_FAILED).",
                                     "disconnected"};
    ASSERT_TRUE(eventually([&] { return sink.statuses().size() >= 4; }));
    EXPECT_EQ(sink.statuses(), want) << "run " << i;
    EXPECT_FALSE(fs::exists(tmp.private_dir() / ("auth-" + std::to_string(i + 1) + ".txt")));
  }
}

TEST_F(SessionTest, AuthFailureAfterConnectingEndsTheSession) {
  start();
  auto p = profile("reneg.ovpn",
                   "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# sleep 100\n"
                   "# out SIGTERM[soft,auth-failure] received\n# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "error: OpenVPN authentication failed (AUTH_FAILED)."));
  ASSERT_TRUE(session_gone());
  auto st = sink.statuses();
  EXPECT_EQ(st, (std::vector<std::string>{"disconnected", "connecting", "connected",
                                          "error: OpenVPN authentication failed (AUTH_FAILED).",
                                          "disconnected"}));
  EXPECT_TRUE(sink.has("vpn-log", "[ui] Auth failed, stopping..."));
}

TEST_F(SessionTest, ExitOutcomesDependOnTheInternet) {
  start();
  auto p = profile("exit3.ovpn", "# out starting\n# exit 3\n");
  net->set_reachable(false);
  // With no internet at the start the connect only waits.
  ASSERT_TRUE(connect(p).ok());
  EXPECT_EQ(status(), VpnStatus::WaitingNetwork);
  EXPECT_TRUE(sink.has("vpn-log",
                       "[ui] No usable internet connection. Quelmar VPN will wait and connect "
                       "automatically when internet returns."));
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.next_sid; }), 1u);
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));

  // The internet is there for the connect but gone when OpenVPN exits.
  net->set_reachable(true);
  sink.clear();
  std::atomic<bool> flip{true};
  ASSERT_TRUE(connect(p).ok());
  net->set_reachable(false);
  ASSERT_TRUE(sink.wait_for("vpn-status", "waiting_network"));
  ASSERT_TRUE(session_gone());
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN exited (code=3)"));
  EXPECT_TRUE(sink.has("vpn-log",
                       "[ui] OpenVPN exited before connecting because internet is unavailable. "
                       "Waiting for network instead of failing."));
  e->state().with([](VpnInner& s) {
    EXPECT_TRUE(s.waiting_for_network);
    EXPECT_TRUE(s.connection_wanted);
  });
}

TEST_F(SessionTest, ExitAfterConnectingOrBySignal) {
  start();
  auto p = profile("drop.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# sleep 50\n# exit 0\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] OpenVPN exited (code=0)"));
  ASSERT_TRUE(session_gone());
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  EXPECT_TRUE(e->state().with([](VpnInner& s) { return s.connection_wanted; }));

  sink.clear();
  auto k = profile("killed.ovpn", "# out x\n# kill-self 9\n");
  ASSERT_TRUE(connect(k).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status",
                            "error: OpenVPN exited before connection was established (code=-1)."));
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN exited (code=-1)"));
}

TEST_F(SessionTest, WatchdogFiresAtTheDeadlineDespiteOutput) {
  cfg.connect_timeout_ms = 400;
  start();
  auto p = profile("slow.ovpn",
                   "# out a\n# sleep 100\n# out b\n# sleep 100\n# out c\n# sleep 100\n# out d\n# sleep 100\n"
                   "# out e\n# sleep 100\n# out f\n# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for(
      "vpn-status", "error: Connect timed out after 400ms (no Initialization Sequence Completed)."));
  EXPECT_TRUE(sink.has("vpn-log", "[ui] Connect watchdog fired after 400ms"));
  ASSERT_TRUE(session_gone());

  // Wanted and no internet: wait for the network instead.
  sink.clear();
  ASSERT_TRUE(connect(p).ok());
  net->set_reachable(false);
  ASSERT_TRUE(sink.wait_for("vpn-status", "waiting_network"));
  EXPECT_TRUE(sink.has("vpn-log",
                       "[ui] OpenVPN timed out because internet is unavailable. Waiting for "
                       "network instead of failing."));
}

TEST_F(SessionTest, SigkillAfterTheGracePeriod) {
  cfg.sigterm_grace = 300ms;
  start();
  auto p = profile("stubborn.ovpn", "# ignore-term\n# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  disconnect();
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN did not exit after SIGTERM, sending SIGKILL"));
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN session stopped"));
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
}

TEST_F(SessionTest, GrandchildHoldingThePipesDoesNotKeepTheSessionAlive) {
  start();
  auto p = profile("gc.ovpn", "# grandchild 30\n# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  auto t0 = std::chrono::steady_clock::now();
  disconnect();
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN session stopped"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
}

TEST_F(SessionTest, StartFailureReportsTheSystemTextAndFreesTheSlot) {
  cfg.openvpn_system_path = (tmp.path() / "missing").string();
  cfg.openvpn_fallback = (tmp.path() / "also-missing").string();
  start();
  auto p = profile("p.ovpn", "# out x\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(
      sink.wait_for("vpn-status", "error: Failed to start openvpn: No such file or directory"));
  ASSERT_TRUE(session_gone());
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
  EXPECT_TRUE(fs::exists(p));
}

TEST_F(SessionTest, ValidationAndSingleFlight) {
  start();
  EXPECT_EQ(connect("   ", "", "").error(), "configPath is required");
  EXPECT_EQ(connect("/x", "alice", " \t").error(), "username/password are required");
  EXPECT_EQ(connect("/x", "", "p").error(), "username/password are required");
  EXPECT_TRUE(sink.events().empty());
  EXPECT_EQ(connect("HTTP://example/x.ovpn").error(), "Config file not found: HTTP://example/x.ovpn");
  EXPECT_EQ(sink.statuses(), (std::vector<std::string>{"disconnected", "connecting", "disconnected"}));

  // A second connect while the first is still running is refused at once.
  ks->apply_delay = 800ms;
  e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  auto p = profile("p.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  std::promise<Status> first;
  asio::co_spawn(rt.executor(), vpn_connect_inner(e, p, "u", "p"),
                 [&](std::exception_ptr, Status s) { first.set_value(std::move(s)); });
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Kill switch enabled: applying for config "));
  EXPECT_EQ(connect(p).error(), "VPN connect already in progress.");
  EXPECT_TRUE(first.get_future().get().ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
}

TEST_F(SessionTest, DisconnectDuringConnectWins) {
  start();
  ks->apply_delay = 600ms;
  e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  auto rec = tmp.path() / "ran.txt";
  auto p = profile("p.ovpn", "# record " + rec.string() + "\n# wait-term\n");
  std::promise<Status> done;
  asio::co_spawn(rt.executor(), vpn_connect_inner(e, p, "u", "p"),
                 [&](std::exception_ptr, Status s) { done.set_value(std::move(s)); });
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Kill switch enabled: applying for config "));
  disconnect();
  EXPECT_TRUE(done.get_future().get().ok());
  EXPECT_EQ(status(), VpnStatus::Disconnected);
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(rec)) << "OpenVPN must not start after the user disconnected";
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
  EXPECT_FALSE(e->state().with([](VpnInner& s) { return s.current_session.has_value(); }));
}

// An older session that fails by itself while a new connect still probes the
// internet clears connection_wanted; that is no disconnect, and the new
// connect still starts its OpenVPN.
TEST_F(SessionTest, OlderSessionFailingDuringAConnectDoesNotCancelIt) {
  // Long enough for a loaded machine to start the stand-in before its watchdog.
  cfg.connect_timeout_ms = 3000;
  start();
  struct Case {
    const char* name;
    std::string script;
    std::string error;
  };
  // The old session fails once the new connect is in its probe (the watchdog
  // by its own clock, long after).
  const auto go = tmp.path() / "go";
  const Case cases[] = {
      {"authentication", "# wait-file " + go.string() + "\n# out AUTH: Received control message: AUTH_FAILED\n# wait-term\n",
       "error: OpenVPN authentication failed (AUTH_FAILED)."},
      {"early exit", "# wait-file " + go.string() + "\n# exit 1\n",
       "error: OpenVPN exited before connection was established (code=1)."},
      {"watchdog", "# wait-term\n",
       "error: Connect timed out after 3000ms (no Initialization Sequence Completed)."},
  };
  auto good = profile("good.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  for (const auto& c : cases) {
    sink.clear();
    fs::remove(go);
    ASSERT_TRUE(connect(profile("old.ovpn", c.script)).ok()) << c.name;
    // The new connect's probe lasts until the old session has failed.
    int probes = net->probe_count();
    net->hold_next_probe();
    std::promise<Status> done;
    asio::co_spawn(rt.executor(), vpn_connect_inner(e, good, "u", "p"),
                   [&](std::exception_ptr, Status s) { done.set_value(std::move(s)); });
    ASSERT_TRUE(eventually([&] { return net->probe_count() > probes; })) << c.name;
    write_file(go, "");
    ASSERT_TRUE(sink.wait_for("vpn-status", c.error)) << c.name;
    ASSERT_TRUE(session_gone()) << c.name;
    net->release_probe();
    ASSERT_TRUE(done.get_future().get().ok()) << c.name;
    EXPECT_TRUE(sink.wait_for("vpn-status", "connected", 5s)) << c.name;
    e->state().with([&](VpnInner& s) {
      EXPECT_TRUE(s.current_session.has_value()) << c.name;
      EXPECT_TRUE(s.connection_wanted) << c.name;
      EXPECT_EQ(s.current_status, VpnStatus::Connected) << c.name;
    });
    disconnect();
  }
}

// A disconnect while the connect probes the internet ends "disconnected", and
// the connect that is no longer wanted does not turn it into waiting.
TEST_F(SessionTest, DisconnectDuringTheInternetProbeIsNotTurnedIntoWaiting) {
  start();
  net->set_reachable(false);
  net->hold_next_probe();
  std::promise<Status> done;
  asio::co_spawn(rt.executor(), vpn_connect_inner(e, profile("p.ovpn", "# wait-term\n"), "u", "p"),
                 [&](std::exception_ptr, Status s) { done.set_value(std::move(s)); });
  ASSERT_TRUE(eventually([&] { return net->probe_count() == 1; }));
  disconnect();
  net->release_probe();
  EXPECT_TRUE(done.get_future().get().ok());
  EXPECT_EQ(sink.statuses(), std::vector<std::string>{"disconnected"});
  EXPECT_FALSE(sink.has("vpn-log",
                        "[ui] No usable internet connection. Quelmar VPN will wait and connect "
                        "automatically when internet returns."));
  e->state().with([](VpnInner& s) {
    EXPECT_EQ(s.current_status, VpnStatus::Disconnected);
    EXPECT_FALSE(s.waiting_for_network);
    EXPECT_FALSE(s.connection_wanted);
  });
}

// The session's own waiting outcomes: a disconnect while the session probes
// the internet after its watchdog fired leaves the tunnel unwanted, and the
// session then ends as it does for a tunnel no longer wanted.
TEST_F(SessionTest, DisconnectDuringTheSessionsProbeIsNotTurnedIntoWaiting) {
  cfg.connect_timeout_ms = 300;
  start();
  ASSERT_TRUE(connect(profile("p.ovpn", "# wait-term\n")).ok());
  net->set_reachable(false);
  net->hold_next_probe();
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] Connect watchdog fired after 300ms"));
  ASSERT_TRUE(eventually([&] { return net->probe_count() == 2; }));
  std::promise<void> stopped;
  asio::co_spawn(rt.executor(), vpn_disconnect(e),
                 [&](std::exception_ptr) { stopped.set_value(); });
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] Stop requested"));
  net->release_probe();
  stopped.get_future().wait();
  EXPECT_FALSE(sink.has("vpn-status", "waiting_network"));
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  e->state().with([](VpnInner& s) {
    EXPECT_EQ(s.current_status, VpnStatus::Disconnected);
    EXPECT_FALSE(s.waiting_for_network);
  });
}

// A disconnect while a connect is held in one of its steps (the internet
// probe, the download, the kill switch's helper run): once released, the
// connect that is no longer wanted reports nothing more, so the user's
// "disconnected" is the last word, and no OpenVPN starts.
TEST_F(SessionTest, ADisconnectDuringAHeldStepIsTheLastStatus) {
  auto server = start_http_fixture(rt);
  start();
  const auto go = tmp.path() / "go";
  auto local = profile("p.ovpn", std::string(kTunnelUp) + "# wait-term\n");
  struct Case {
    const char* name;
    std::function<std::string()> hold;       // holds the step, gives the source
    std::function<bool()> held;              // the connect is in the held step
    std::function<void()> release;
  };
  int probes = 0;
  const Case cases[] = {
      {"probe",
       [&] {
         probes = net->probe_count();
         net->hold_next_probe();
         return local;
       },
       [&] { return net->probe_count() > probes; }, [&] { net->release_probe(); }},
      {"download", [&] { return server.url("/after-file?" + go.string()); },
       [&] { return sink.wait_for_log_prefix("[ui] Connecting using config: ", 0ms); },
       [&] { write_file(go, ""); }},
      {"kill switch",
       [&] {
         e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
         ks->hold_until_file = go.string();
         return local;
       },
       [&] { return sink.wait_for_log_prefix("[ui] Kill switch enabled: applying for config ", 0ms); },
       [&] { write_file(go, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(go);
    e->state().with([](VpnInner& s) { s.kill_switch_enabled = false; });
    ks->hold_until_file.clear();
    sink.clear();
    std::string source = c.hold();
    std::promise<Status> done;
    asio::co_spawn(rt.executor(), vpn_connect_inner(e, source, "u", "p"),
                   [&](std::exception_ptr, Status s) { done.set_value(std::move(s)); });
    ASSERT_TRUE(eventually(c.held));
    disconnect();
    const auto after = sink.statuses().size();
    EXPECT_EQ(sink.statuses().back(), "disconnected");
    c.release();
    EXPECT_TRUE(done.get_future().get().ok());
    auto statuses = sink.statuses();
    EXPECT_EQ(statuses.size(), after) << "the connect reported after the disconnect: "
                                      << statuses.back();
    EXPECT_FALSE(sink.wait_for_log_prefix("[ui] Starting OpenVPN", 0ms));
    e->state().with([](VpnInner& s) {
      EXPECT_EQ(s.current_status, VpnStatus::Disconnected);
      EXPECT_FALSE(s.current_session.has_value());
      EXPECT_FALSE(s.connect_guard.has_value());
    });
    EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
  }
}

// The user's Reconnect (a disconnect, then a connect) or pick (a connect)
// while the watcher's rebuild is held in its attempt's download: the user's
// connect is not refused and its tunnel stays; the rebuild, released, gives
// up without a word.
TEST_F(SessionTest, TheUsersConnectDuringARebuildIsNotRefused) {
  cfg.wait_pass = 50ms;
  auto server = start_http_fixture(rt);
  start();
  auto local = profile("p.ovpn", std::string(kTunnelUp) + "# wait-term\n");
  for (bool with_disconnect : {true, false}) {
    SCOPED_TRACE(with_disconnect ? "reconnect" : "pick");
    const auto go = tmp.path() / (with_disconnect ? "go-reconnect" : "go-pick");
    write_file(go, "");
    ASSERT_TRUE(connect(server.url("/after-file?" + go.string())).ok());
    ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
    // The rebuild's download of the same profile is held.
    fs::remove(go);
    sink.clear();
    std::promise<void> rebuilt;
    asio::co_spawn(rt.executor(),
                   auto_reconnect_after_network_change(
                       e, "System resume detected. Rebuilding VPN on the current network."),
                   [&](std::exception_ptr) { rebuilt.set_value(); });
    ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] Automatic reconnect attempt 1/3"));
    ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Connecting using config: "));

    if (with_disconnect) disconnect();
    auto r = connect(local);
    EXPECT_TRUE(r.ok()) << r.error();
    const bool connected = r.ok() && sink.wait_for("vpn-status", "connected");
    EXPECT_TRUE(connected);
    const auto sid = e->state().with(
        [](VpnInner& s) { return s.current_session ? s.current_session->sid : 0; });
    const auto after = sink.statuses().size();

    // Released in every case: the rebuild's task refers to this frame.
    write_file(go, "");
    rebuilt.get_future().wait();
    if (!connected) return;
    EXPECT_EQ(sink.statuses().size(), after) << "the rebuild reported: " << sink.statuses().back();
    EXPECT_FALSE(sink.has("vpn-log", "[ui] Automatic reconnect started."));
    e->state().with([&](VpnInner& s) {
      EXPECT_EQ(s.current_status, VpnStatus::Connected);
      ASSERT_TRUE(s.current_session.has_value());
      EXPECT_EQ(s.current_session->sid, sid);
      EXPECT_TRUE(s.connection_wanted);
      EXPECT_FALSE(s.connect_guard.has_value());
    });
    disconnect();
  }
}

// An automatic attempt acts on a wish the user has taken back since: it
// changes nothing, and above all does not want the tunnel again.
TEST_F(SessionTest, AutomaticConnectAfterADisconnectChangesNothing) {
  start();
  auto p = profile("p.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  auto intent = e->state().with([](VpnInner& s) { return s.user_intent; });
  for (bool reachable : {true, false}) {
    net->set_reachable(reachable);
    disconnect();
    sink.clear();
    auto r = run_sync(rt, vpn_connect_attempt(e, p, "u", "p", ConnectOrigin::automatic_since(intent)));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value(), ConnectOutcome::Cancelled);
    EXPECT_TRUE(sink.events().empty());
    e->state().with([](VpnInner& s) {
      EXPECT_FALSE(s.connection_wanted);
      EXPECT_FALSE(s.waiting_for_network);
      EXPECT_FALSE(s.connect_guard.has_value());
      EXPECT_EQ(s.next_sid, 1u);
    });
  }
  // With the user's wish unchanged it connects.
  net->set_reachable(true);
  intent = e->state().with([](VpnInner& s) { return s.user_intent; });
  auto r = run_sync(rt, vpn_connect_attempt(e, p, "u", "p", ConnectOrigin::automatic_since(intent)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), ConnectOutcome::SessionStarted);
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  disconnect();
}

TEST_F(SessionTest, KillSwitchApplyFailureCleansUp) {
  start();
  ks->fail_with = "Kill switch helper missing: /usr/libexec/quelmar-vpn/quelmar-vpn-helper";
  e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  auto p = profile("p.ovpn", "# wait-term\n");
  auto r = connect(p);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), *ks->fail_with);
  EXPECT_TRUE(sink.has("vpn-log", "[ui] Kill switch apply failed: " + *ks->fail_with));
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
  EXPECT_TRUE(fs::exists(p));
}

TEST_F(SessionTest, KillSwitchRefusalsWithoutATunnel) {
  start();
  e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  auto r = connect("https://profiles.invalid/ch.ovpn");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Kill switch is ON and VPN is disconnected, so internet is intentionally blocked. "
            "Switch server while connected (so we can prefetch), or disable kill switch once to "
            "cache the new config.");
  // The same source again, but nothing cached.
  r = connect("https://profiles.invalid/ch.ovpn");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Kill switch is ON but no cached config exists yet. Disable kill switch once, "
            "connect, then enable it.");
  e->state().with([&](VpnInner& s) {
    s.cached_config_path = (tmp.path() / "gone.ovpn").string();
    s.cached_config_source = "https://profiles.invalid/ch.ovpn";
  });
  r = connect("https://profiles.invalid/ch.ovpn");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Kill switch is ON but cached config file is missing. Disable kill switch once, "
            "connect, then enable it.");
  // With the cached file present it is reused, nothing downloaded.
  auto cached = profile("cached.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  // A profile cached for another source is no cache for this one.
  e->state().with([&](VpnInner& s) {
    s.cached_config_path = cached;
    s.cached_config_source = "https://profiles.invalid/de.ovpn";
  });
  r = connect("https://profiles.invalid/ch.ovpn");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Kill switch is ON but no cached config exists yet. Disable kill switch once, "
            "connect, then enable it.");
  e->state().with([&](VpnInner& s) { s.cached_config_source = "https://profiles.invalid/ch.ovpn"; });
  ASSERT_TRUE(connect("https://profiles.invalid/ch.ovpn").ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  EXPECT_EQ(net->probe_count(), 0) << "no probe while the kill switch blocks the internet";
  disconnect();
}

TEST_F(SessionTest, ProfilesOutsideTheTableAreRefusedBeforeOpenvpnStarts) {
  start();
  const auto stats = tmp.path() / "stats";
  write_file(stats, "the user's file\n");
  struct Case { std::string text, refusal; };
  const std::vector<Case> cases = {
      {"client\nscript-security 2\nup /bin/sh\n",
       "Refusing OpenVPN profile: the directive \"up\" would run a program or load code."},
      {"client\nremote 198.18.0.1 1194\n\n# stats\nverb 3\npersist-tun\nmemstats " + stats.string() + "\n",
       "Refusing OpenVPN profile: the directive \"memstats\" on line 7 is not allowed."},
      {"client\nhttp-proxy 127.0.0.1 3128 " + stats.string() + " basic\n",
       "Refusing OpenVPN profile: the directive \"http-proxy\" on line 2 names a file, which is not allowed."},
  };
  for (const auto& c : cases) {
    sink.clear();
    auto r = connect(profile("refused.ovpn", c.text + "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n"));
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.refusal);
    EXPECT_EQ(sink.statuses().back(), "disconnected");
    EXPECT_FALSE(sink.wait_for_log_prefix("[ui] Starting OpenVPN", 0ms)) << c.text;
  }
  EXPECT_EQ(read_file(stats), "the user's file\n");
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
}

// Only a regular file is a profile: a FIFO (a writer could feed it anything
// after the check), /dev/stdin or a directory is refused before OpenVPN
// starts; a link to a regular file is read as that file.
TEST_F(SessionTest, OnlyARegularFileIsAProfile) {
  start();
  const auto fifo = tmp.path() / "profile.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto dir = tmp.path() / "a-dir";
  fs::create_directory(dir);
  for (std::string path : {fifo.string(), std::string("/dev/stdin"), dir.string()}) {
    sink.clear();
    auto r = connect(path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "Refusing OpenVPN profile: " + path + " is not a regular file.");
    EXPECT_EQ(sink.statuses().back(), "disconnected");
    EXPECT_FALSE(sink.wait_for_log_prefix("[ui] Starting OpenVPN", 0ms)) << path;
  }
  const auto link = tmp.path() / "link.ovpn";
  fs::create_symlink(profile("real.ovpn", std::string(kTunnelUp) + "# wait-term\n"),
                     link);
  ASSERT_TRUE(connect(link.string()).ok());
  EXPECT_TRUE(sink.wait_for("vpn-status", "connected"));
  disconnect();
}

// Profiles in the forms providers ship reach OpenVPN; the engine's OpenVPN
// reads key files with the user's rights, so a key file is fine here.
TEST_F(SessionTest, OrdinaryClientProfilesStartOpenvpn) {
  start();
  // As shipped, and one whose key material is in files OpenVPN reads with the user's rights.
  std::vector<std::string> profiles = openvpn_profile::samples::ordinary_profiles();
  profiles.push_back(
      "client\ndev tun\nremote 198.18.0.1 1194\nca ca.pem\ncert client.crt\nkey client.key\n"
      "redirect-gateway def1\ndhcp-option DNS 10.8.0.1\nblock-outside-dns\nsetenv opt block-outside-dns\n");
  for (const auto& text : profiles) {
    sink.clear();
    ASSERT_TRUE(connect(profile("ordinary.ovpn", text + "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n")).ok())
        << text;
    EXPECT_TRUE(sink.wait_for_log_prefix("[ui] Starting OpenVPN", 5s)) << text;
    EXPECT_TRUE(sink.wait_for("vpn-status", "connected")) << text;
    disconnect();
  }
}

TEST_F(SessionTest, StaleSessionNeverOverwritesTheNewerOne) {
  cfg.stop_wait = 300ms;
  cfg.sigterm_grace = 1200ms;
  start();
  auto stubborn = profile("s.ovpn", "# ignore-term\n# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(stubborn).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  sink.clear();
  auto good = profile("g.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(good).ok());  // its stop times out after 300 ms
  EXPECT_TRUE(sink.has("vpn-log", "[ui] Timed out waiting for OpenVPN to stop"));
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  // The old session is killed after its grace period and ends later.
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] OpenVPN did not exit after SIGTERM, sending SIGKILL"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sink.statuses().back(), "connected");
  EXPECT_EQ(status(), VpnStatus::Connected);
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
  EXPECT_EQ(e->state().with([](VpnInner& s) { return s.current_session->sid; }), 2u);
  disconnect();
}

// A manual connect during another stop's wait (the automatic reconnect's
// teardown) records its session before that stop looks again: the stop waits
// for the session it stopped, and does not report "disconnected" over the
// newer tunnel.
TEST_F(SessionTest, StopWaitsForTheSessionItStoppedNotForAnEmptySlot) {
  cfg.stop_poll = 1500ms;
  cfg.stop_wait = 4000ms;
  start();
  auto p = profile("p.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  std::promise<void> teardown;
  asio::co_spawn(rt.executor(), stop_current_session(e),
                 [&](std::exception_ptr) { teardown.set_value(); });
  ASSERT_TRUE(session_gone());  // long before the teardown looks again
  sink.clear();
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  teardown.get_future().wait();
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN session stopped"));
  EXPECT_FALSE(sink.has("vpn-log", "[ui] Timed out waiting for OpenVPN to stop"));
  EXPECT_EQ(sink.statuses().back(), "connected");
  EXPECT_EQ(status(), VpnStatus::Connected);
  disconnect();
}

// Once every sending side is gone nobody can ever publish true: the session
// takes that as a stop instead of waking up for it again and again.
TEST_F(SessionTest, ClosedStopSignalCountsAsAStop) {
  start();
  auto p = profile("p.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# sleep 5000\n# exit 0\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  // What a connect does to a session that outlived its stop's wait.
  e->state().with([](VpnInner& s) { s.current_session.reset(); });
  EXPECT_TRUE(sink.wait_for("vpn-log", "[ui] Stop signal received, terminating OpenVPN...", 4s));
  ASSERT_TRUE(eventually([&] { return !fs::exists(tmp.private_dir() / "auth-1.txt"); }));
  EXPECT_FALSE(sink.has("vpn-log", "[ui] OpenVPN exited (code=0)"));
}

TEST_F(SessionTest, StopWithoutSessionAlwaysReportsDisconnected) {
  start();
  for (int i = 0; i < 2; ++i) disconnect();
  EXPECT_EQ(sink.events(), (std::vector<Event>{{"vpn-status", "disconnected"},
                                               {"tray", "disconnected"},
                                               {"vpn-status", "disconnected"},
                                               {"tray", "disconnected"}}));
}

}  // namespace
}  // namespace qvpn::engine

namespace qvpn::engine {
namespace {

TEST_F(SessionTest, UrlCredentialsNeverReachALogLineOrError) {
  start();
  // Nothing listens on port 9 of loopback: the download fails at once.
  auto r = connect("http://someone:hunter2@127.0.0.1:9/ch.ovpn");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to download config: ", 0), 0u) << r.error();
  EXPECT_EQ(r.error().find("hunter2"), std::string::npos) << r.error();
  for (const auto& ev : sink.events()) EXPECT_EQ(ev.text.find("hunter2"), std::string::npos) << ev.text;
  EXPECT_TRUE(sink.has("vpn-log", "[ui] Connecting using config: http://127.0.0.1:9/ch.ovpn"));
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "config-1.ovpn"));
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
}

// OpenVPN's success line is only OpenVPN's word: "connected" needs the tun
// device it named, up, with the kernel's routes to the internet by it. Until
// then the status stays "connecting", the watchdog runs, and it says why.
TEST_F(SessionTest, SuccessLineCountsOnlyWithTheTunnelThere) {
  cfg.connect_timeout_ms = 1500;
  start();
  auto p = profile("leaky.ovpn", std::string(kTunnelUp) + "# wait-term\n");
  net->set_routes_by("eth0");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status",
                            "error: Connect timed out after 1500ms (the tunnel was not there: the "
                            "kernel sends traffic for 64.0.0.1 by eth0, not by tun0)."));
  ASSERT_TRUE(eventually([&] { return sink.statuses().size() >= 4; }));
  EXPECT_EQ(sink.statuses(), (std::vector<std::string>{
                                 "disconnected", "connecting",
                                 "error: Connect timed out after 1500ms (the tunnel was not there: "
                                 "the kernel sends traffic for 64.0.0.1 by eth0, not by tun0).",
                                 "disconnected"}));
  EXPECT_TRUE(sink.has("vpn-log",
                       "[ui] Not connected yet: the kernel sends traffic for 64.0.0.1 by eth0, not "
                       "by tun0."));
  ASSERT_TRUE(session_gone());

  // No device named at all (the line is not OpenVPN's own).
  sink.clear();
  net->set_routes_by(std::nullopt);
  auto unnamed = profile("unnamed.ovpn",
                         "# out VERIFY ERROR: CN=TUN/TAP device tun0 opened\n"
                         "# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(unnamed).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status",
                            "error: Connect timed out after 1500ms (the tunnel was not there: "
                            "OpenVPN named no tun device)."));
  ASSERT_TRUE(session_gone());
}

// Connected, then the routes change under the tunnel: the check is made again
// at every route change, "connected" goes and comes back with the routes, and
// the reason is logged once.
TEST_F(SessionTest, RouteChangesTakeConnectedAwayAndBack) {
  start();
  auto p = profile("p.ovpn", std::string(kTunnelUp) + "# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  ASSERT_TRUE(eventually([&] { return net->route_watches() == 1; }));

  sink.clear();
  net->fire_route_change();  // nothing changed for the tunnel
  net->set_routes_by("eth0");
  net->fire_route_change();
  ASSERT_TRUE(sink.wait_for("vpn-status", "connecting"));
  net->fire_route_change();
  net->fire_route_change();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(status(), VpnStatus::Connecting);
  EXPECT_FALSE(e->state().with([](VpnInner& s) { return s.connected_since_ms.has_value(); }));
  int reasons = 0;
  for (const auto& l : sink.logs())
    if (l.rfind("[ui] Not connected: the kernel sends traffic for 64.0.0.1 by eth0, not by tun0.",
                0) == 0)
      ++reasons;
  EXPECT_EQ(reasons, 1);

  net->set_routes_by(std::nullopt);
  net->fire_route_change();
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  EXPECT_EQ(sink.statuses(), (std::vector<std::string>{"connecting", "connected"}));
  EXPECT_TRUE(e->state().with([](VpnInner& s) { return s.connected_since_ms.has_value(); }));
  disconnect();
  EXPECT_EQ(net->route_watches(), 0) << "the session's route watch outlived it";
}

// A route add OpenVPN reports as failed is no success; "File exists" only for
// a host route to one of the profile's servers (OpenVPN adds the one of the
// server it talks to by itself too) leaves the tunnel as meant.
TEST_F(SessionTest, AFailedRouteAddIsNoSuccess) {
  cfg.connect_timeout_ms = 1500;
  start();
  const std::string remotes = "remote 198.18.61.2 1194\nremote 198.18.61.3 1194\n";
  auto exists = profile(
      "exists.ovpn",
      remotes + "# out TUN/TAP device tun1 opened\n"
                "# out net_route_v4_add: 0.0.0.0/1 via 198.19.0.1 dev [NULL] table 0 metric -1\n"
                "# out sitnl_send: rtnl: generic error (-17): File exists\n"
                "# out NOTE: Linux route add command failed because route exists\n"
                "# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(exists).ok());
  ASSERT_TRUE(sink.wait_for(
      "vpn-status", "error: Connect timed out after 1500ms (the tunnel was not there: OpenVPN "
                    "reported a route of the tunnel as not added)."));
  EXPECT_FALSE(sink.has("vpn-status", "connected"));
  ASSERT_TRUE(session_gone());

  sink.clear();
  auto failed = profile("failed.ovpn",
                        "# out TUN/TAP device tun0 opened\n"
                        "# out ERROR: Linux route add command failed\n"
                        "# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(failed).ok());
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Not connected yet: OpenVPN reported a route"));
  EXPECT_FALSE(sink.has("vpn-status", "connected"));
  disconnect();

  sink.clear();
  auto harmless = profile(
      "harmless.ovpn",
      remotes + "# out TUN/TAP device tun0 opened\n"
                "# out net_route_v4_add: 198.18.61.2/32 via 198.18.60.1 dev [NULL] table 0 "
                "metric -1\n"
                "# out net_route_v4_add: 198.18.61.2/32 via 198.18.60.1 dev [NULL] table 0 "
                "metric -1\n"
                "# out sitnl_send: rtnl: generic error (-17): File exists\n"
                "# out NOTE: Linux route add command failed because route exists\n"
                "# out Initialization Sequence Completed\n# wait-term\n");
  ASSERT_TRUE(connect(harmless).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
}

// Every server the profile gives by address gets a host route by the physical
// gateway (one given by name none: the local resolver does not choose what
// leaves outside the tunnel), and
// a restart that does not bring the tunnel back is ended by a watchdog armed
// at each restart line, as the watcher's rebuild ends a tunnel.
TEST_F(SessionTest, RestartsReachEveryServerOrAreRebuilt) {
  cfg.restart_timeout_ms = 600;
  start();
  auto rec = tmp.path() / "args.txt";
  auto go = tmp.path() / "go";
  auto p = profile("two.ovpn",
                   "remote 198.18.61.2 1194\nremote localhost 1196\n<connection>\n"
                   "remote 198.18.61.3 1195\n</connection>\n# record " + rec.string() + "\n" + std::string(kTunnelUp) +
                       "# wait-file " + go.string() +
                       "\n# out SIGUSR1[soft,server-pushed-connection-reset] received, process "
                       "restarting\n# sleep 400\n"
                       "# out SIGUSR1[soft,tls-error] received, process restarting\n"
                       "# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  auto args = read_file(rec);
  EXPECT_NE(args.find("--redirect-gateway\nipv6\n--route\n198.18.61.2\n255.255.255.255\n"
                      "net_gateway\n--route\n198.18.61.3\n255.255.255.255\nnet_gateway\n--\n"),
            std::string::npos)
      << args;
  EXPECT_EQ(args.find("127.0.0.1"), std::string::npos) << args;

  sink.clear();
  const auto restarted = std::chrono::steady_clock::now();
  write_file(go, "");
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] Restart watchdog fired after 600ms", 10s));
  // Re-armed by the second restart line, 400 ms after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - restarted, 1000ms);
  EXPECT_TRUE(sink.wait_for("vpn-log", "[ui] OpenVPN did not complete its restart. Rebuilding VPN."));
  ASSERT_TRUE(sink.wait_for("vpn-log",
                            "[ui] Quelmar VPN is rebuilding the connection on the current network."));
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] Automatic reconnect attempt 1/3", 15s));
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected", 15s));
  EXPECT_EQ(sink.statuses().front(), "connecting");
  EXPECT_EQ(sink.statuses()[1], "waiting_network");
}

// A route watch that cannot be opened is said once, not kept silent: the
// tunnel is then checked only when OpenVPN reports it up.
TEST_F(SessionTest, ARouteWatchThatCannotBeOpenedIsSaid) {
  start();
  net->fail_route_watches("netlink socket: Permission denied");
  auto p = profile("p.ovpn", std::string(kTunnelUp) + "# wait-term\n");
  ASSERT_TRUE(connect(p).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  int said = 0;
  for (const auto& l : sink.logs())
    if (l == "[ui] Route changes are not watched (netlink socket: Permission denied): the "
             "tunnel is checked only when OpenVPN reports it up.")
      ++said;
  EXPECT_EQ(said, 1);
  disconnect();
}

// A restart's watchdog that no rebuild can follow (the connection's source is
// gone) ends the session as a connect's watchdog does, instead of leaving it
// "connecting" with no watchdog at all.
TEST_F(SessionTest, ARestartNothingCanRebuildEndsTheSession) {
  cfg.restart_timeout_ms = 300;
  start();
  auto go = tmp.path() / "go";
  connect_then_restart_on(go, "");
  e->state().with([](VpnInner& s) { s.config_source.reset(); });
  sink.clear();
  write_file(go, "");
  ASSERT_TRUE(sink.wait_for(
      "vpn-status",
      "error: OpenVPN's restart timed out after 300ms (no Initialization Sequence Completed).",
      10s));
  ASSERT_TRUE(session_gone());
  EXPECT_EQ(sink.statuses().back(), "disconnected");
  EXPECT_TRUE(sink.has("vpn-log", "[ui] Restart watchdog fired after 300ms"));
  EXPECT_FALSE(sink.has("vpn-log", "[ui] OpenVPN did not complete its restart. Rebuilding VPN."));
}

// While another rebuild holds the guard (it stops this session), the
// restart's watchdog is armed again rather than spent: should that rebuild
// not stop the session, the next period starts one.
TEST_F(SessionTest, ARestartWatchdogIsArmedAgainWhileARebuildIsUnderWay) {
  cfg.restart_timeout_ms = 300;
  start();
  auto go = tmp.path() / "go";
  connect_then_restart_on(go, "");
  e->state().with([](VpnInner& s) { s.reconnect_in_progress = true; });
  sink.clear();
  write_file(go, "");
  auto fired = [&] {
    int n = 0;
    for (const auto& l : sink.logs())
      if (l == "[ui] Restart watchdog fired after 300ms") ++n;
    return n;
  };
  ASSERT_TRUE(eventually([&] { return fired() >= 2; }));
  EXPECT_EQ(status(), VpnStatus::Connecting);
  EXPECT_FALSE(sink.has("vpn-log", "[ui] OpenVPN did not complete its restart. Rebuilding VPN."));
  e->state().with([](VpnInner& s) { s.reconnect_in_progress = false; });
  ASSERT_TRUE(sink.wait_for("vpn-log", "[ui] OpenVPN did not complete its restart. Rebuilding VPN."));
  disconnect();
}

// A restart that completes while the machine does not show the tunnel (a
// route of the local network takes the internet) is over: rebuilding would
// not change the routes, so no restart watchdog fires, and "connected" comes
// back with the routes.
TEST_F(SessionTest, ACompletedRestartIsNotRebuiltWhileARouteLeaks) {
  cfg.restart_timeout_ms = 300;
  start();
  auto go = tmp.path() / "go";
  connect_then_restart_on(go, kTunnelUp);
  ASSERT_TRUE(eventually([&] { return net->route_watches() == 1; }));
  net->set_routes_by("eth0");
  sink.clear();
  write_file(go, "");
  ASSERT_TRUE(sink.wait_for_log_prefix("[ui] Not connected: the kernel sends traffic for"));
  // Well past the restart's watchdog period.
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(sink.wait_for_log_prefix("[ui] Restart watchdog fired", 0ms));
  EXPECT_EQ(status(), VpnStatus::Connecting);
  net->set_routes_by(std::nullopt);
  net->fire_route_change();
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  disconnect();
}

}  // namespace
}  // namespace qvpn::engine

namespace qvpn::engine {
namespace {

TEST(SessionShutdown, UnfinishedSessionStillRemovesItsCredentials) {
  TempDir tmp;
  RecordingSink sink;
  auto net = std::make_shared<FakeNetwork>();
  auto ks = std::make_shared<FakeKillSwitch>();
  auto profile = tmp.path() / "p.ovpn";
  write_file(profile, "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  EngineConfig cfg;
  cfg.openvpn_system_path = QVPN_FAKE_OPENVPN;
  {
    Runtime rt{2, 1};
    auto e = Engine::create({&rt, &sink, cfg, net, ks});
    ASSERT_TRUE(run_sync(rt, vpn_connect_inner(e, profile.string(), "u", "p")).ok());
    ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
    ASSERT_TRUE(fs::exists(tmp.private_dir() / "auth-1.txt"));
    // The runtime goes away with the session still running.
  }
  EXPECT_FALSE(fs::exists(tmp.private_dir() / "auth-1.txt"));
}

}  // namespace
}  // namespace qvpn::engine
