/*
 * Watches the machine's network path and rebuilds the tunnel when it is lost and returns, changes,
 * or the machine resumes. A timer loop spawns monitor_network_health_once on each tick. Each tick
 * measures the path without holding the state lock, then passes those TickFacts and a TickRecord
 * taken under the lock to decide_tick, which has no side effects, and applies the result in that
 * same lock. A rebuild claims reconnect_in_progress, stops the session, and waits through
 * wait_for_internet for a path that stays the same for two passes. It then makes up to the
 * configured number of connect attempts. The user_intent value captured at the claim lets a manual
 * connect or disconnect end the rebuild at any step.
 */
#include "engine/watcher.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "engine/connect.hpp"
#include "platform/runtime.hpp"

namespace qvpn::engine {

namespace {

// Within this time after a connect, a loss neither logs nor sets the waiting flag.
constexpr std::int64_t kLossGraceMs = 3000;
// Within this time after a connect, a changed path is taken as the base and causes no rebuild.
constexpr std::int64_t kChangeGraceMs = 19999;

std::string label_or_unknown(const std::optional<NetworkPath>& p) {
  return p ? network_path_label(*p) : std::string("unknown interface");
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace

// The rows are tried in order and the first that matches decides. While a reconnect runs, nothing
// else is looked at.
TickDecision decide_tick(const TickFacts& f, const TickRecord& r) {
  TickDecision d;
  auto current_if_usable = [&]() -> std::optional<NetworkPath> {
    if (f.current && f.current_usable) return f.current;
    return std::nullopt;
  };

  if (r.reconnect_in_progress) {
    d.row = TickRow::ReconnectRunning;
    return d;
  }
  // With no session, the waiting flag is cleared and the base follows the current path whenever
  // that path is usable.
  if (r.status == VpnStatus::Disconnected && !r.has_session) {
    d.row = TickRow::Inactive;
    d.set_waiting = false;
    d.new_base = current_if_usable();
    return d;
  }
  if (!(f.effective && f.effective_usable)) {
    d.row = TickRow::Loss;
    if (!r.waiting_for_network) {
      // For example, a loss seen 1200 ms after the connect returns row Loss and changes nothing.
      if (r.since_connected_ms && *r.since_connected_ms < kLossGraceMs) return d;
      d.loss_log = "[ui] Base network lost on " + label_or_unknown(f.effective) +
                   ". Waiting for it to return...";
    }
    d.set_waiting = true;
    // The waiting flag is set on every loss tick, but the log appears only on the first one. The
    // status is reported only when the connection is wanted.
    d.report_waiting = r.connection_wanted;
    return d;
  }
  // If the current path is absent, effective here is the stored base. The rebuild still starts,
  // but the base is not replaced.
  if (r.waiting_for_network) {
    d.row = TickRow::Return;
    d.rebuild_reason = "Base network returned on " + network_path_label(*f.effective) +
                       ". Rebuilding VPN.";
    d.set_waiting = false;
    d.new_base = current_if_usable();
    return d;
  }
  if (r.since_connected_ms && *r.since_connected_ms <= kChangeGraceMs) {
    d.row = TickRow::JustConnected;
    d.new_base = current_if_usable();
    return d;
  }
  if (f.resume) {
    d.row = TickRow::Resume;
    d.rebuild_reason = "System resume detected. Rebuilding VPN on the current network.";
    return d;
  }
  d.row = TickRow::ChangeCheck;
  // Reaching here means effective is usable, so a missing current path means the stored base is
  // the one that passed.
  if (!f.current || !f.current_usable) return d;
  // The first usable path after a connect becomes the base, with no rebuild.
  if (!r.base) {
    d.new_base = f.current;
    return d;
  }
  // A different path starts a rebuild and leaves the base alone; wait_for_internet stores the new
  // one.
  if (!(*r.base == *f.current)) {
    d.rebuild_reason = "Base network changed from " + network_path_label(*r.base) + " to " +
                       network_path_label(*f.current) + ". Rebuilding VPN.";
    return d;
  }
  d.new_base = f.current;
  return d;
}

// Logs on pass 0 and then on passes 9, 19, 29 and so on: the first pass and every tenth after it.
bool wait_pass_logs(std::uint64_t pass) { return pass == 0 || pass % 10 == 9; }

void spawn_network_health_watcher(EnginePtr e) {
  auto loop = [](EnginePtr e) -> asio::awaitable<void> {
    const auto& cfg = e->config();
    auto last = std::chrono::steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      timer.expires_after(cfg.watcher_tick);
      co_await timer.async_wait(asio::use_awaitable);
      auto now = std::chrono::steady_clock::now();
      auto gap = now - last;
      // A gap below zero is clamped so it can never signal a resume.
      if (gap < std::chrono::steady_clock::duration::zero()) gap = {};
      // Both sides are truncated to whole seconds: with a 5 s resume_gap, a 5.7 s gap counts (5 >=
      // 5) and a 4.9 s gap does not.
      bool resume = std::chrono::duration_cast<std::chrono::seconds>(gap) >=
                    std::chrono::duration_cast<std::chrono::seconds>(cfg.resume_gap);
      last = now;
      // Each tick runs as its own task so the timer keeps its pace. Ticks that overlap are sorted
      // out by the tick gate.
      e->runtime().spawn(monitor_network_health_once(e, resume));
    }
  };
  e->runtime().spawn(loop(e));
}

asio::awaitable<void> monitor_network_health_once(EnginePtr e, bool resume) {
  // A tick that finds the previous one still measuring (an ip run held up to
  // its time limit) skips its own measurements and hands its resume flag on.
  Engine::TickGate& gate = e->tick_gate();
  auto lease = gate.measuring.try_enter();
  if (!lease) {
    // The resume seen by a skipped tick is saved for the next tick that gets to measure.
    if (resume) gate.pending_resume = true;
    co_return;
  }
  // exchange clears the saved flag, so a resume is used once.
  resume = gate.pending_resume.exchange(false) || resume;

  TickFacts f;
  f.resume = resume;
  f.current = co_await e->network().get_primary_network_path();
  auto base = e->state().with([](VpnInner& s) { return s.base_network; });
  f.current_usable = f.current && co_await e->network().base_network_path_is_usable(*f.current);
  // With no primary path, loss is judged on the base the tunnel was built on.
  f.effective = f.current ? f.current : base;
  f.effective_usable =
      f.effective && co_await e->network().base_network_path_is_usable(*f.effective);
  // The lease is released before the lock is taken and before any rebuild, so the next tick can
  // measure meanwhile.
  lease.reset();

  // The record is read and the decision applied in a single with(), so no other writer can come in
  // between.
  std::optional<std::string> reason = e->state().with([&](VpnInner& s) {
    TickRecord r;
    r.reconnect_in_progress = s.reconnect_in_progress;
    r.status = s.current_status;
    r.has_session = s.current_session.has_value();
    r.waiting_for_network = s.waiting_for_network;
    r.connection_wanted = s.connection_wanted;
    r.base = s.base_network;
    if (s.connected_since_mono_ms) {
      auto since = mono_now_ms() - *s.connected_since_mono_ms;
      // The monotonic difference is clamped at zero, so a negative value cannot count as a
      // long-connected session.
      r.since_connected_ms = since < 0 ? 0 : since;
    }
    TickDecision d = decide_tick(f, r);
    if (d.loss_log) e->sink().emit(kEventVpnLog, *d.loss_log);
    if (d.set_waiting) s.waiting_for_network = *d.set_waiting;
    if (d.new_base) s.base_network = d.new_base;
    if (d.report_waiting) {
      s.current_status = VpnStatus::WaitingNetwork;
      e->sink().emit(kEventVpnStatus, status_text(VpnStatus::WaitingNetwork));
      e->sink().update_tray_ui(VpnStatus::WaitingNetwork);
    }
    return d.rebuild_reason;
  });
  // The reconnect is awaited outside the lock, so this tick lasts as long as the rebuild.
  if (reason) co_await auto_reconnect_after_network_change(e, std::move(*reason));
}

asio::awaitable<std::optional<NetworkPath>> wait_for_internet(EnginePtr e, std::uint64_t intent) {
  std::optional<NetworkPath> last;
  std::uint32_t stable = 0;
  // For example, wlan0 on pass 0 sets stable to 1 and wlan0 again on pass 1 sets it to 2 and
  // returns wlan0. A different path restarts the count at 1, and no path resets it to 0.
  for (std::uint64_t pass = 0;; ++pass) {
    auto [wanted, same_intent] = e->state().with([&](VpnInner& s) {
      return std::pair{s.connection_wanted, s.user_intent == intent};
    });
    // Both cancellations are checked before each probe, so a disconnect ends the wait within one
    // pass.
    if (!wanted) {
      emit_log(*e, "[ui] Network wait cancelled because VPN is no longer requested.");
      co_return std::nullopt;
    }
    // A manual connect took over: the user's own connect is the one to keep.
    if (!same_intent) co_return std::nullopt;

    auto path = co_await internet_usable_for_tunnel(e);
    if (!path) {
      last.reset();
      stable = 0;
    } else if (last && *path == *last) {
      if (++stable >= 2) {
        e->state().with([&](VpnInner& s) { s.base_network = path; });
        co_return path;
      }
    } else {
      emit_log(*e, "[ui] Internet reachable on " + network_path_label(*path) +
                       ". Waiting for it to stabilize...");
      last = path;
      stable = 1;
    }
    if (wait_pass_logs(pass)) emit_log(*e, "[ui] Waiting for internet to return...");
    co_await sleep_for(e->config().wait_pass);
  }
}

namespace {
// What a rebuild that took the guard works from.
struct RebuildClaim {
  std::string source, user, pass;
  std::uint64_t intent = 0;
};

// Takes the rebuild's guard when a rebuild can run: the connection is wanted,
// with what it was made from, and no other rebuild is under way.
std::optional<RebuildClaim> claim_rebuild(Engine& e, bool& under_way) {
  return e.state().with([&](VpnInner& s) -> std::optional<RebuildClaim> {
    // Tells the caller whether a rebuild already holds the flag, so start_rebuild can tell
    // UnderWay from Impossible.
    under_way = s.reconnect_in_progress;
    if (s.reconnect_in_progress || !s.connection_wanted || !s.config_source || !s.last_username ||
        !s.last_password)
      return std::nullopt;
    // Setting the flag makes every tick return ReconnectRunning until EndReconnect clears it.
    s.reconnect_in_progress = true;
    s.clear_connected_since();
    // The credentials and the intent are copied at claim time. Later steps compare against this
    // intent.
    return RebuildClaim{*s.config_source, *s.last_username, *s.last_password, s.user_intent};
  });
}

asio::awaitable<void> run_rebuild(EnginePtr e, RebuildClaim st, std::string reason) {
  // The destructor clears the flag on every way out of the coroutine, including the early returns.
  struct EndReconnect {
    EnginePtr e;
    ~EndReconnect() {
      e->state().with([](VpnInner& s) { s.reconnect_in_progress = false; });
    }
  } end_reconnect{e};

  emit_log(*e, "[ui] " + reason);
  emit_log(*e, "[ui] Quelmar VPN is rebuilding the connection on the current network.");
  set_status(*e, VpnStatus::WaitingNetwork);
  co_await stop_current_session(e);

  auto path = co_await wait_for_internet(e, st.intent);
  if (!path) {
    // Cancelled: by a disconnect (report it), or by a manual connect that now
    // owns the status.
    bool taken_over = e->state().with([&](VpnInner& s) { return s.user_intent != st.intent; });
    // The wait ends only when the connection is no longer wanted or the intent moved on.
    // Disconnected is reported unless a manual connect now wants the connection.
    if (!taken_over || !e->state().with([](VpnInner& s) { return s.connection_wanted; }))
      set_status(*e, VpnStatus::Disconnected);
    co_return;
  }
  emit_log(*e, "[ui] Internet is stable on " + network_path_label(*path) + ". Reconnecting VPN...");

  const int attempts = e->config().reconnect_attempts;
  for (int n = 1; n <= attempts; ++n) {
    // The user has spoken since this reconnect began: their connect or
    // disconnect wins, and nothing is started on their behalf.
    bool still_ours = e->state().with(
        [&](VpnInner& s) { return s.connection_wanted && s.user_intent == st.intent; });
    if (!still_ours) co_return;

    emit_log(*e, "[ui] Automatic reconnect attempt " + std::to_string(n) + "/" +
                     std::to_string(attempts));
    auto r = co_await vpn_connect_attempt(e, st.source, st.user, st.pass,
                                          ConnectOrigin::automatic_since(st.intent));
    // Any successful outcome ends the loop, including Cancelled and AlreadyInProgress, which start
    // nothing here.
    if (r.ok()) {
      switch (r.value()) {
        case ConnectOutcome::SessionStarted:
        case ConnectOutcome::WaitingForNetwork:
          emit_log(*e, "[ui] Automatic reconnect started.");
          break;
        // A disconnect meanwhile cancelled the attempt: nothing was started.
        case ConnectOutcome::Cancelled:
        // A manual connect is running: it is the user's, not a failed attempt.
        case ConnectOutcome::AlreadyInProgress:
          break;
      }
      co_return;
    }
    emit_log(*e, "[ui] Automatic reconnect failed: " + r.error());
    // With 3 attempts, failures 1 and 2 are each followed by a sleep; the third failure sets the
    // error and disconnects.
    if (n == attempts) {
      set_error_and_disconnect(*e, r.error());
      co_return;
    }
    co_await sleep_for(e->config().reconnect_spacing);
  }
}
}  // namespace

asio::awaitable<void> auto_reconnect_after_network_change(EnginePtr e, std::string reason) {
  bool under_way = false;
  auto claim = claim_rebuild(*e, under_way);
  // Awaits the rebuild inline, so the caller waits for it to finish.
  if (!claim) co_return;
  co_await run_rebuild(e, std::move(*claim), std::move(reason));
}

RebuildStart start_rebuild(EnginePtr e, std::string reason) {
  bool under_way = false;
  auto claim = claim_rebuild(*e, under_way);
  // Spawns the rebuild detached and returns as soon as the claim is made.
  if (!claim) return under_way ? RebuildStart::UnderWay : RebuildStart::Impossible;
  e->runtime().spawn(run_rebuild(e, std::move(*claim), std::move(reason)));
  return RebuildStart::Started;
}

}  // namespace qvpn::engine
