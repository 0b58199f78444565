// The network-health watcher: one tick every 500 ms that compares the machine's
// physical network with the one the tunnel was built on, reports the loss of
// the base network, and rebuilds the tunnel when the network returns, changes,
// or the machine resumes.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/engine.hpp"

namespace qvpn::engine {

// What a tick measured, without the lock.
struct TickFacts {
  std::optional<NetworkPath> current;
  bool current_usable = false;
  std::optional<NetworkPath> effective;
  bool effective_usable = false;
  bool resume = false;
};

// What the record said when the tick decided, under the lock.
struct TickRecord {
  bool reconnect_in_progress = false;
  VpnStatus status = VpnStatus::Disconnected;
  bool has_session = false;
  bool waiting_for_network = false;
  bool connection_wanted = false;
  std::optional<NetworkPath> base;
  // Milliseconds since the session reported success, on the monotonic clock.
  std::optional<std::int64_t> since_connected_ms;
};

enum class TickRow {
  ReconnectRunning = 1,
  Inactive = 2,
  Loss = 3,
  Return = 4,
  JustConnected = 5,
  Resume = 6,
  ChangeCheck = 7,
};

struct TickDecision {
  TickRow row = TickRow::ReconnectRunning;
  std::optional<bool> set_waiting;           // new waiting_for_network
  std::optional<NetworkPath> new_base;       // new base_network
  std::optional<std::string> loss_log;       // logged once per loss
  bool report_waiting = false;               // status WaitingNetwork, event, tray
  std::optional<std::string> rebuild_reason; // starts the automatic reconnect
};

TickDecision decide_tick(const TickFacts& facts, const TickRecord& rec);

// Which passes of the wait for the internet log "Waiting for internet to return...".
bool wait_pass_logs(std::uint64_t pass);

// Starts the endless watcher loop as a detached task.
void spawn_network_health_watcher(EnginePtr e);
asio::awaitable<void> monitor_network_health_once(EnginePtr e, bool resume);
asio::awaitable<void> auto_reconnect_after_network_change(EnginePtr e, std::string reason);

// Whether a rebuild as after a network change runs: started now as a detached
// task, already under way (another one holds the guard), or impossible (the
// connection is not wanted any more, or what it was made from is gone).
enum class RebuildStart { Started, UnderWay, Impossible };
RebuildStart start_rebuild(EnginePtr e, std::string reason);
asio::awaitable<std::optional<NetworkPath>> wait_for_internet(EnginePtr e,
                                                              std::uint64_t intent);

}  // namespace qvpn::engine
