// The engine on the system's own network operations (a stand-in ip, a carrier
// file under a private sysfs tree, the probe to a loopback port) and the
// stand-in for OpenVPN: what a session decides when it cannot connect, and
// measurements and session ends that must not wait behind downloads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/connect.hpp"
#include "engine/profile.hpp"
#include "engine/watcher.hpp"
#include "integration/netks_util.hpp"
#include "support/engine_harness.hpp"

#ifndef QVPN_FAKE_OPENVPN
#error "QVPN_FAKE_OPENVPN must name the fixture program"
#endif

namespace qvpn::engine {
namespace {

using namespace std::chrono_literals;
using netks::LoopbackPort;
using netks::NetFixture;
using qvpn::testing::RecordingSink;
using qvpn::testing::run_sync;

const std::string kLoopbackRoute = "printf 'default via 127.0.0.1 dev lo\\n'";

// With the kill switch on, the table blocks every probe by design: a session
// that cannot connect decides from the route and its carrier alone.
TEST(EngineSystemNetwork, SessionUnderKillSwitchDecidesWithoutTheProbe) {
  struct Case {
    const char* name;
    std::string script;  // the stand-in's profile
    std::uint64_t watchdog_ms;
    std::string ip_body;
    std::string carrier;
    std::string outcome;  // the last vpn-status
    std::string log;      // a line that must be there, "" for none
  };
  const std::string timeout_wait =
      "[ui] OpenVPN timed out because internet is unavailable. Waiting for network instead of "
      "failing.";
  const std::string exit_wait =
      "[ui] OpenVPN exited before connecting because internet is unavailable. Waiting for network "
      "instead of failing.";
  const std::vector<Case> cases = {
      {"watchdog, route and carrier up", "# wait-term\n", 300, kLoopbackRoute, "1\n",
       "error: Connect timed out after 300ms (no Initialization Sequence Completed).", ""},
      {"watchdog, no carrier", "# wait-term\n", 300, kLoopbackRoute, "0\n", "waiting_network",
       timeout_wait},
      {"watchdog, no route", "# wait-term\n", 300, "exit 0", "1\n", "waiting_network", timeout_wait},
      {"early exit, route and carrier up", "# exit 3\n", 10000, kLoopbackRoute, "1\n",
       "error: OpenVPN exited before connection was established (code=3).", ""},
      {"early exit, no carrier", "# exit 3\n", 10000, kLoopbackRoute, "0\n", "waiting_network", exit_wait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qvpn::testing::TempDir tmp;
    RecordingSink sink;
    LoopbackPort probe(true);  // would accept a probe at once
    NetFixture net(c.ip_body, c.carrier);
    EngineConfig cfg = net.cfg;
    cfg.openvpn_system_path = QVPN_FAKE_OPENVPN;
    cfg.probe_port = probe.port();
    cfg.connect_timeout_ms = c.watchdog_ms;
    cfg.exit_drain = 300ms;
    const auto profile = tmp.path() / "p.ovpn";
    qvpn::testing::write_file(profile, c.script);
    Runtime rt(4, 2);
    auto e = Engine::create({&rt, &sink, cfg, nullptr,
                             std::make_shared<qvpn::testing::FakeKillSwitch>()});
    e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });

    ASSERT_TRUE(run_sync(rt, vpn_connect_inner(e, profile.string(), "u", "p")).ok());
    ASSERT_TRUE(qvpn::testing::eventually([&] {
      auto st = sink.statuses();
      return st.size() > 2 && (st.back() == "waiting_network" || st.back() == "disconnected");
    }));
    ASSERT_TRUE(qvpn::testing::eventually(
        [&] { return e->state().with([](VpnInner& s) { return !s.current_session; }); }));
    auto st = sink.statuses();
    if (c.outcome == "waiting_network") {
      EXPECT_EQ(st.back(), c.outcome);
    } else {
      ASSERT_GE(st.size(), 2u);
      EXPECT_EQ(st[st.size() - 2], c.outcome);
      EXPECT_EQ(st.back(), "disconnected");
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(sink.has("vpn-log", c.log)) << ::testing::PrintToString(sink.logs());
    }
    EXPECT_EQ(probe.completed(), 0) << "the internet was probed through the kill switch";
  }
}

// Downloads that never get an answer, more of them than any pool has threads,
// while the tunnel is up: the watcher still reads the carrier on every tick,
// and a session still ends at once.
TEST(EngineSystemNetwork, StalledDownloadsHoldUpNeitherTheCarrierNorASessionsEnd) {
  qvpn::testing::TempDir tmp;
  RecordingSink sink;
  LoopbackPort probe(true);
  // The routes to the internet go by the tun device the stand-in names, and
  // that device is up.
  NetFixture net("case \"$*\" in *'route get'*) echo \"$3 dev tun0\" ;; *) " + kLoopbackRoute +
                     " ;; esac",
                 "1\n");
  qvpn::testing::write_file(net.dir / "net/tun0/flags", "0x1091\n");
  EngineConfig cfg = net.cfg;
  cfg.openvpn_system_path = QVPN_FAKE_OPENVPN;
  cfg.probe_port = probe.port();
  cfg.http_total_timeout = 60s;
  cfg.sigterm_grace = 2000ms;
  const auto profile = tmp.path() / "p.ovpn";
  qvpn::testing::write_file(profile, "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");
  Runtime rt(4, 2);
  // After the runtime: closed first, which resets the stalled transfers and
  // lets the runtime shut down at once.
  LoopbackPort stalled(true);
  auto e =
      Engine::create({&rt, &sink, cfg, nullptr, std::make_shared<qvpn::testing::FakeKillSwitch>()});

  ASSERT_TRUE(run_sync(rt, vpn_connect_inner(e, profile.string(), "u", "p")).ok());
  ASSERT_TRUE(sink.wait_for("vpn-status", "connected"));
  // Past the grace windows after connecting.
  e->state().with([](VpnInner& s) { s.connected_since_mono_ms = mono_now_ms() - 60000; });

  const std::string url = "http://127.0.0.1:" + std::to_string(stalled.port()) + "/p.ovpn";
  auto download = [](EnginePtr e, std::string url, std::uint64_t sid) -> asio::awaitable<void> {
    (void)co_await prepare_config(e, url, sid);
  };
  for (int i = 0; i < 8; ++i) {
    auto sid = e->state().with([](VpnInner& s) { return s.take_sid(); });
    rt.spawn(download(e, url, sid));
  }
  ASSERT_TRUE(stalled.pending(5000ms));
  std::this_thread::sleep_for(300ms);  // every download is under way

  spawn_network_health_watcher(e);
  std::this_thread::sleep_for(700ms);  // a tick or so with the carrier up
  sink.clear();
  qvpn::testing::write_file(net.dir / "net/lo/carrier", "0\n");
  EXPECT_TRUE(sink.wait_for(
      "vpn-log", "[ui] Base network lost on lo via 127.0.0.1. Waiting for it to return...", 3000ms))
      << "the carrier read waited behind the downloads";

  const auto t0 = std::chrono::steady_clock::now();
  run_sync(rt, vpn_disconnect(e));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, cfg.stop_wait);
  EXPECT_TRUE(sink.has("vpn-log", "[ui] OpenVPN session stopped"));
  EXPECT_FALSE(sink.has("vpn-log", "[ui] Timed out waiting for OpenVPN to stop"))
      << "the session's end waited behind the downloads";
}

}  // namespace
}  // namespace qvpn::engine
