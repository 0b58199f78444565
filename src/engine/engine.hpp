// The engine: the application handle that every engine routine receives. It
// owns the one VpnInner record and knows the sink, the fixed facts and the
// machine operations. Created once; lives until the process ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_config.hpp"
#include "engine/event_sink.hpp"
#include "engine/guarded.hpp"
#include "engine/system_network.hpp"
#include "engine/system_ops.hpp"
#include "engine/vpn_inner.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::engine {

class Engine;
using EnginePtr = std::shared_ptr<Engine>;

struct EngineParts {
  Runtime* runtime = nullptr;                // required
  EventSink* sink = nullptr;                 // required; outlives the engine
  EngineConfig config;
  std::shared_ptr<NetworkOps> network;       // default: the system's
  std::shared_ptr<KillSwitchOps> killswitch; // default: the privileged helper
};

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Creates the record with its initial values, ends the OpenVPN processes an
  // earlier, crashed run left running, and removes the credentials files it
  // left in the private directory (another running instance's stay).
  static EnginePtr create(EngineParts parts);

  // Returns once the OpenVPN processes an earlier run left have ended (at once
  // when there were none): no OpenVPN of ours starts beside one of them.
  asio::awaitable<void> leftovers_ended();

  Guarded<VpnInner>& state() { return state_; }
  Runtime& runtime() { return *rt_; }
  EventSink& sink() { return *sink_; }
  const EngineConfig& config() const { return cfg_; }
  NetworkOps& network() { return *net_; }
  KillSwitchOps& killswitch() { return *ks_; }

  // The health watcher's measurements run one tick at a time; a tick that
  // finds them busy hands its resume flag on.
  struct TickGate {
    MeasurementGate measuring;
    std::atomic<bool> pending_resume{false};
  };
  TickGate& tick_gate() { return tick_gate_; }

  // True the first time only: whether the kill-switch table could not be
  // asked about is logged once per run.
  bool note_first_unknown_table() { return !unknown_table_noted_.exchange(true); }

 private:
  explicit Engine(EngineParts parts);
  Runtime* rt_;
  EventSink* sink_;
  EngineConfig cfg_;
  std::shared_ptr<NetworkOps> net_;
  std::shared_ptr<KillSwitchOps> ks_;
  Guarded<VpnInner> state_;
  TickGate tick_gate_;
  std::atomic<bool> unknown_table_noted_{false};
  std::atomic<bool> leftovers_pending_{false};
};

// Status reporting. None of these wait: the lock is a plain mutex held only
// for the store and the (non-blocking) sink calls.
// With only_session, nothing happens unless that session is still the
// current one: an older session never overwrites a newer one's status.
void set_status(Engine& e, VpnStatus status,
                std::optional<std::uint64_t> only_session = std::nullopt);
// set_status's store and reports, for a caller that holds the lock already
// because it decides in the same turn whether the status applies.
void store_status_locked(Engine& e, VpnInner& s, VpnStatus status);
// "error: <message>", then "disconnected"; the tunnel is no longer wanted.
void set_error_and_disconnect(Engine& e, const std::string& message,
                              std::optional<std::uint64_t> only_session = std::nullopt);
void emit_log(Engine& e, std::string_view line);
void emit_status_text(Engine& e, std::string_view text);
// Wall clock, milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::int64_t sec, std::int64_t nsec);
// The monotonic clock in milliseconds (does not advance while suspended).
std::int64_t mono_now_ms();

// Whether the internet can be used to build the tunnel, and over which path.
// With the kill switch on the table blocks every probe by design, so only the
// route and its carrier count then.
asio::awaitable<std::optional<NetworkPath>> internet_usable_for_tunnel(EnginePtr e);

}  // namespace qvpn::engine
