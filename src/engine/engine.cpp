#include "engine/engine.hpp"

#include <time.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/killswitch.hpp"
#include "engine/leftover_openvpn.hpp"
#include "engine/profile.hpp"
#include "platform/runtime.hpp"
#include "engine/system_network.hpp"
#include "platform/utf8.hpp"

namespace qvpn::engine {

EnginePtr Engine::create(EngineParts parts) {
  EnginePtr e(new Engine(std::move(parts)));
  // A helper run that outlived its turn ends after the changes that came
  // later: the switch then shows what it left, as the table does.
  std::weak_ptr<Engine> weak = e;
  e->ks_->on_late_change([weak](bool table_present) {
    auto e = weak.lock();
    if (!e) return;
    e->state().with([&](VpnInner& s) { s.kill_switch_enabled = table_present; });
    emit_log(*e, std::string("[ui] A kill switch helper run left running past its limit has ended; "
                             "kill switch set: ") +
                     (table_present ? "true" : "false"));
  });
  // Before anything else: an OpenVPN that an earlier run left running (its
  // credentials file held by no running instance) is told to end, and the
  // credentials files that no running instance holds were left by a crash.
  auto left = signal_leftover_openvpns(leftover_rule_for(e->cfg_, resolve_openvpn_binary(*e)));
  remove_stale_auth_files();
  if (!left.empty()) {
    for (const auto& p : left)
      emit_log(*e, "[ui] Ending OpenVPN pid=" + std::to_string(p.pid) +
                       " left running by an earlier run");
    e->leftovers_pending_ = true;
    auto wait = [](EnginePtr e, std::vector<LeftoverOpenvpn> left) -> asio::awaitable<void> {
      co_await wait_for_leftover_openvpns(*e, std::move(left), e->config().sigterm_grace);
      e->leftovers_pending_ = false;
    };
    e->rt_->spawn(wait(e, std::move(left)));
  }
  return e;
}

asio::awaitable<void> Engine::leftovers_ended() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (leftovers_pending_) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Engine::Engine(EngineParts parts)
    : rt_(parts.runtime),
      sink_(parts.sink),
      cfg_(std::move(parts.config)),
      net_(std::move(parts.network)),
      ks_(std::move(parts.killswitch)) {
  if (!net_) net_ = std::make_shared<SystemNetworkOps>(*rt_, cfg_);
  if (!ks_) ks_ = std::make_shared<HelperKillSwitch>(*rt_, cfg_);
}

namespace {
void emit_text(EventSink& sink, std::string_view event, std::string_view text) {
  if (is_valid_utf8(text)) {
    sink.emit(event, text);
  } else {
    sink.emit(event, to_valid_utf8(text));
  }
}
}  // namespace

void emit_log(Engine& e, std::string_view line) { emit_text(e.sink(), kEventVpnLog, line); }

void emit_status_text(Engine& e, std::string_view text) {
  emit_text(e.sink(), kEventVpnStatus, text);
}

namespace {
// A report for one session counts only while it is still the current one.
bool reports_for(const VpnInner& s, std::optional<std::uint64_t> only_session) {
  return !only_session || (s.current_session && s.current_session->sid == *only_session);
}
}  // namespace

void store_status_locked(Engine& e, VpnInner& s, VpnStatus status) {
  s.current_status = status;
  if (status != VpnStatus::Connected) s.clear_connected_since();
  // Emitting under the lock keeps the events in the order the codes were stored.
  e.sink().emit(kEventVpnStatus, status_text(status));
  e.sink().update_tray_ui(status);
}

void set_status(Engine& e, VpnStatus status, std::optional<std::uint64_t> only_session) {
  e.state().with([&](VpnInner& s) {
    if (reports_for(s, only_session)) store_status_locked(e, s, status);
  });
}

void set_error_and_disconnect(Engine& e, const std::string& message,
                              std::optional<std::uint64_t> only_session) {
  bool stored = e.state().with([&](VpnInner& s) {
    if (!reports_for(s, only_session)) return false;
    s.current_status = VpnStatus::Disconnected;
    s.connection_wanted = false;
    s.clear_connected_since();
    return true;
  });
  if (!stored) return;
  emit_status_text(e, "error: " + message);
  e.sink().emit(kEventVpnStatus, status_text(VpnStatus::Disconnected));
  e.sink().update_tray_ui(VpnStatus::Disconnected);
}

std::uint64_t ms_since_epoch(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  return static_cast<std::uint64_t>(sec) * 1000u + static_cast<std::uint64_t>(nsec) / 1000000u;
}

std::int64_t mono_now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

asio::awaitable<std::optional<NetworkPath>> internet_usable_for_tunnel(EnginePtr e) {
  bool ks_on = e->state().with([](VpnInner& s) { return s.kill_switch_enabled; });
  if (!ks_on) co_return co_await e->network().internet_is_reachable();
  auto path = co_await e->network().get_primary_network_path();
  if (!path) co_return std::nullopt;
  if (!co_await e->network().base_network_path_is_usable(*path)) co_return std::nullopt;
  co_return path;
}

std::uint64_t now_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ms_since_epoch(ts.tv_sec, ts.tv_nsec);
}

}  // namespace qvpn::engine
