#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>

#include "engine/connect.hpp"
#include "engine/killswitch.hpp"

namespace qvpn::engine {

asio::awaitable<void> stop_current_session(EnginePtr e) {
  // The second sender keeps the signal open while we wait, even if the session
  // empties current_session meanwhile.
  std::optional<StopSignal::Sender> held = e->state().with([&](VpnInner& s) {
    s.session_stop_requested = true;
    std::optional<StopSignal::Sender> tx;
    if (s.current_session) {
      e->sink().emit(kEventVpnLog, "[ui] Stop requested");
      tx = s.current_session->stop_tx;
    } else {
      s.current_status = VpnStatus::Disconnected;
      s.clear_connected_since();
    }
    return tx;
  });

  if (!held) {
    e->sink().emit(kEventVpnStatus, status_text(VpnStatus::Disconnected));
    e->sink().update_tray_ui(VpnStatus::Disconnected);
    co_await cleanup_killswitch_when_disabled(e);
    co_return;
  }

  (void)held->send(true);

  // Waits for the end of the session this stop asked to end, not for an empty
  // current_session: a connect that runs meanwhile may record a newer session
  // first, and that one is not for this stop to wait for. The session drops its
  // receiving side only after its files are gone and OpenVPN is reaped.
  const auto& cfg = e->config();
  auto deadline = std::chrono::steady_clock::now() + cfg.stop_wait;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  bool ended = false;
  for (;;) {
    ended = held->receiver_gone();
    if (ended || std::chrono::steady_clock::now() >= deadline) break;
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        cfg.stop_poll, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(asio::use_awaitable);
  }

  if (ended) {
    emit_log(*e, "[ui] OpenVPN session stopped");
  } else {
    emit_log(*e, "[ui] Timed out waiting for OpenVPN to stop");
    set_status(*e, VpnStatus::Disconnected);
  }
  co_await cleanup_killswitch_when_disabled(e);
  held.reset();
}

asio::awaitable<void> vpn_disconnect(EnginePtr e) {
  e->state().with([](VpnInner& v) {
    v.connection_wanted = false;
    v.user_intent += 1;
  });
  co_await stop_current_session(e);
}

}  // namespace qvpn::engine
