#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/network_path.hpp"
#include "engine/status.hpp"
#include "engine/stop_signal.hpp"

namespace qvpn::engine {

struct CurrentSession {
  StopSignal::Sender stop_tx;
  std::uint64_t sid = 0;
};

// The connect that holds the single-flight guard: its own number, and the
// value of the user-intent counter it stands for.
struct ConnectGuard {
  std::uint64_t attempt = 0;
  std::uint64_t intent = 0;
  bool automatic = false;
};

// The engine's single shared record. Reached only through Engine::state().with().
struct VpnInner {
  std::optional<std::uint64_t> connected_since_ms;
  std::optional<std::string> cached_config_path;
  // The source that cached_config_path was prepared for. The two are stored
  // together only (remember_prepared), so that a profile is never reused for
  // another source: config_source alone may already name a newer wish whose
  // profile could not be prepared.
  std::optional<std::string> cached_config_source;
  std::optional<std::string> config_source;
  std::optional<std::string> last_username;
  std::optional<std::string> last_password;  // memory only, never logged
  std::optional<NetworkPath> base_network;
  std::optional<CurrentSession> current_session;
  std::uint64_t next_sid = 1;
  bool kill_switch_enabled = false;
  bool session_stop_requested = false;
  bool connection_wanted = false;
  bool waiting_for_network = false;
  bool reconnect_in_progress = false;
  // Held by the connect that runs. Once the intent counter has moved past it
  // (the user connected or disconnected since), that connect is superseded:
  // it holds no one off any more and unwinds without reporting anything.
  std::optional<ConnectGuard> connect_guard;
  std::uint64_t next_connect_attempt = 1;
  VpnStatus current_status = VpnStatus::Disconnected;
  // Bumped by every manual connect and disconnect, so that an automatic
  // reconnect can tell that the user has spoken since it began.
  std::uint64_t user_intent = 0;
  // Numbers every kill-switch change the user asks for, in the order asked; a
  // disable that took the table away stores its number, so that an enable
  // asked for before it, still waiting for its profile or its turn, gives up.
  std::uint64_t kill_switch_requests = 0;
  std::uint64_t kill_switch_off_request = 0;

  // The same moment on the monotonic clock: the health watcher's grace windows
  // count on it, so a wall-clock step cannot suppress loss or change detection.
  std::optional<std::int64_t> connected_since_mono_ms;

  std::uint64_t take_sid() { return next_sid++; }
  // A connect runs that still stands for the user's current wish.
  bool connect_in_progress() const { return connect_guard && connect_guard->intent == user_intent; }
  // A profile prepared for `source`: the cache and the last source.
  void remember_prepared(std::string path, const std::string& source) {
    cached_config_path = std::move(path);
    cached_config_source = source;
    config_source = source;
  }
  void mark_connected(std::uint64_t wall_ms, std::int64_t mono_ms) {
    connected_since_ms = wall_ms;
    connected_since_mono_ms = mono_ms;
  }
  void clear_connected_since() {
    connected_since_ms.reset();
    connected_since_mono_ms.reset();
  }
};

}  // namespace qvpn::engine
