/*
 * Tests the pure tick decision of the network watcher, which maps the network facts and the
 * session record of one tick to a row plus optional actions: the waiting flag, a new base path, a
 * loss log line, a rebuild reason and a waiting report. The tables walk the time windows after
 * connecting (3000 ms for a loss, 20000 ms for a change or resume) and the exact log texts. A
 * final test checks how often wait passes log.
 */
#include <gtest/gtest.h>

#include "engine/watcher.hpp"

namespace qvpn::engine {
namespace {

// Two paths share an interface with different gateways, one has no gateway, and one uses another
// interface, so label formats and change detection can be told apart.
const NetworkPath kEthA{"eth0", "198.18.0.1"};
const NetworkPath kEthB{"eth0", "198.18.5.1"};
const NetworkPath kEthNoGw{"eth0", std::nullopt};
const NetworkPath kWlan{"wlan0", "198.18.9.1"};

// The path is used both as the current and as the effective path, with both usability flags set
// and resume optional.
TickFacts usable(const NetworkPath& p, bool resume = false) {
  return TickFacts{p, true, p, true, resume};
}

// A connected record with a session and the connection wanted; tests vary only the base and the
// time since connecting.
TickRecord active(std::optional<NetworkPath> base, std::optional<std::int64_t> since) {
  TickRecord r;
  r.status = VpnStatus::Connected;
  r.has_session = true;
  r.connection_wanted = true;
  r.base = std::move(base);
  r.since_connected_ms = since;
  return r;
}

// A running reconnect short-circuits the tick: no action is taken, even with empty facts.
TEST(TickDecision, ReconnectRunningChangesNothing) {
  TickRecord r = active(kEthA, 50000);
  r.reconnect_in_progress = true;
  auto d = decide_tick(TickFacts{}, r);
  EXPECT_EQ(d.row, TickRow::ReconnectRunning);
  EXPECT_FALSE(d.set_waiting || d.new_base || d.loss_log || d.rebuild_reason || d.report_waiting);
}

// When inactive the waiting flag is cleared and a usable path is adopted as base; an unusable path
// adopts nothing.
TEST(TickDecision, InactiveOnlyRemembersAUsablePath) {
  TickRecord r;  // disconnected, no session
  r.waiting_for_network = true;
  auto d = decide_tick(usable(kEthA), r);
  EXPECT_EQ(d.row, TickRow::Inactive);
  EXPECT_EQ(d.set_waiting, false);
  EXPECT_EQ(d.new_base, kEthA);
  d = decide_tick(TickFacts{kEthA, false, kEthA, false, false}, r);
  EXPECT_FALSE(d.new_base);
  EXPECT_FALSE(d.loss_log);
  // A session still running counts as active even when the status says disconnected.
  r.has_session = true;
  EXPECT_NE(decide_tick(usable(kEthA), r).row, TickRow::Inactive);
}

// A loss within 2999 ms of connecting is silent, but from 3000 ms on, or when no time is known, it
// logs and sets waiting. Once waiting, every tick reports without logging again. With no
// connection wanted it logs and sets waiting but does not report.
TEST(TickDecision, LossGraceAndLabels) {
  struct Case {
    std::optional<std::int64_t> since;
    bool waiting;
    bool wanted;
    std::optional<NetworkPath> effective;
    bool logs;
    bool sets_waiting;
    bool reports;
    const char* label;
  };
  const Case cases[] = {
      {2999, false, true, kEthA, false, false, false, ""},
      {3000, false, true, kEthA, true, true, true, "eth0 via 198.18.0.1"},
      {std::nullopt, false, true, kEthNoGw, true, true, true, "eth0"},
      {std::nullopt, false, true, std::nullopt, true, true, true, "unknown interface"},
      {2999, true, true, kEthA, false, true, true, ""},  // already waiting: every tick reports
      {50000, false, false, kEthA, true, true, false, "eth0 via 198.18.0.1"},
  };
  for (const auto& c : cases) {
    TickRecord r = active(kEthA, c.since);
    r.waiting_for_network = c.waiting;
    r.connection_wanted = c.wanted;
    TickFacts f{std::nullopt, false, c.effective, false, false};
    auto d = decide_tick(f, r);
    EXPECT_EQ(d.row, TickRow::Loss);
    EXPECT_EQ(d.loss_log.has_value(), c.logs) << c.label;
    if (c.logs) {
      EXPECT_EQ(*d.loss_log,
                std::string("[ui] Base network lost on ") + c.label + ". Waiting for it to return...");
    }
    EXPECT_EQ(d.set_waiting.value_or(false), c.sets_waiting) << c.label;
    EXPECT_EQ(d.report_waiting, c.reports) << c.label;
    EXPECT_FALSE(d.rebuild_reason);
  }
}

// Coming back from waiting rebuilds at once; the 100 ms since connecting does not hold it back.
TEST(TickDecision, ReturnRebuildsEvenRightAfterConnecting) {
  TickRecord r = active(kEthA, 100);
  r.waiting_for_network = true;
  auto d = decide_tick(usable(kEthB), r);
  EXPECT_EQ(d.row, TickRow::Return);
  EXPECT_EQ(d.rebuild_reason, "Base network returned on eth0 via 198.18.5.1. Rebuilding VPN.");
  EXPECT_EQ(d.set_waiting, false);
  EXPECT_EQ(d.new_base, kEthB);
  // The base copy serves as the effective path when the route is gone.
  TickFacts f{std::nullopt, false, kEthA, true, false};
  d = decide_tick(f, r);
  EXPECT_EQ(d.rebuild_reason, "Base network returned on eth0 via 198.18.0.1. Rebuilding VPN.");
  EXPECT_FALSE(d.new_base);
}

// Below 20000 ms a changed path or a resume is ignored. From 20000 ms a change rebuilds, and a
// resume rebuilds even on the same path. A missing connect time counts as past the window.
TEST(TickDecision, ChangeAndResumeWindows) {
  struct Case {
    std::optional<std::int64_t> since;
    NetworkPath current;
    bool resume;
    TickRow row;
    std::optional<std::string> reason;
  };
  const std::string changed =
      "Base network changed from eth0 via 198.18.0.1 to eth0 via 198.18.5.1. Rebuilding VPN.";
  const std::string resumed = "System resume detected. Rebuilding VPN on the current network.";
  const Case cases[] = {
      {19999, kEthB, false, TickRow::JustConnected, std::nullopt},
      {19999, kEthA, true, TickRow::JustConnected, std::nullopt},
      {20000, kEthB, false, TickRow::ChangeCheck, changed},
      {20000, kEthA, true, TickRow::Resume, resumed},
      {20000, kEthA, false, TickRow::ChangeCheck, std::nullopt},
      {std::nullopt, kEthB, false, TickRow::ChangeCheck, changed},  // still connecting
      {25000, kEthNoGw, false, TickRow::ChangeCheck,
       "Base network changed from eth0 via 198.18.0.1 to eth0. Rebuilding VPN."},
      {25000, kWlan, false, TickRow::ChangeCheck,
       "Base network changed from eth0 via 198.18.0.1 to wlan0 via 198.18.9.1. Rebuilding VPN."},
  };
  for (const auto& c : cases) {
    auto d = decide_tick(usable(c.current, c.resume), active(kEthA, c.since));
    EXPECT_EQ(d.row, c.row) << network_path_label(c.current);
    EXPECT_EQ(d.rebuild_reason, c.reason) << network_path_label(c.current);
    // The base follows the path only when nothing is rebuilt.
    if (!c.reason && c.row != TickRow::Resume) {
      EXPECT_EQ(d.new_base, c.current);
    } else {
      EXPECT_FALSE(d.new_base);
    }
  }
}

// With no base remembered, the current path is just adopted. If the current path is unusable but
// the base is still usable, nothing changes.
TEST(TickDecision, ChangeCheckWithoutUsableCurrentPathOrBase) {
  auto d = decide_tick(usable(kEthB), active(std::nullopt, 30000));
  EXPECT_EQ(d.new_base, kEthB);
  EXPECT_FALSE(d.rebuild_reason);
  // Carrier down on the current route but the remembered base still usable.
  TickFacts f{kEthB, false, kEthB, true, false};
  d = decide_tick(f, active(kEthA, 30000));
  EXPECT_FALSE(d.rebuild_reason);
  EXPECT_FALSE(d.new_base);
}

// Within the first 25 passes only passes 0, 9 and 19 log, recorded here one-based as 1, 10 and 20.
TEST(WaitPasses, LogCadence) {
  std::vector<std::uint64_t> logged;
  for (std::uint64_t p = 0; p < 25; ++p)
    if (wait_pass_logs(p)) logged.push_back(p + 1);
  EXPECT_EQ(logged, (std::vector<std::uint64_t>{1, 10, 20}));
}

}  // namespace
}  // namespace qvpn::engine
