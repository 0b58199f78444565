#include "engine/session.hpp"

#include <signal.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <random>
#include <utility>

#include "engine/line_splitter.hpp"
#include "engine/profile.hpp"
#include "engine/server_routes.hpp"
#include "engine/session_decisions.hpp"
#include "engine/watcher.hpp"
#include "platform/runtime.hpp"

namespace qvpn::engine {

using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

namespace {

// The line queue and the wake-up of the session loop. The doorbell holds at
// most one pending ring, so a ring that arrives while the loop is busy is never
// lost and never piles up.
struct Mailbox {
  explicit Mailbox(const asio::any_io_executor& ex) : doorbell(ex, 1) {}

  void ring() { (void)doorbell.try_send(asio::error_code{}, 0); }

  void push(std::string line) {
    {
      std::lock_guard g(m);
      if (closed) return;
      lines.push_back(std::move(line));
    }
    ring();
  }
  void reader_done() {
    {
      std::lock_guard g(m);
      --readers_open;
    }
    ring();
  }
  std::optional<std::string> pop() {
    std::lock_guard g(m);
    if (lines.empty()) return std::nullopt;
    std::string l = std::move(lines.front());
    lines.pop_front();
    return l;
  }
  bool has_lines() {
    std::lock_guard g(m);
    return !lines.empty();
  }
  int open_readers() {
    std::lock_guard g(m);
    return readers_open;
  }
  void close() {
    std::lock_guard g(m);
    closed = true;
    lines.clear();
  }
  void note_route_change() {
    {
      std::lock_guard g(m);
      routes_changed = true;
    }
    ring();
  }
  bool route_change_pending() {
    std::lock_guard g(m);
    return routes_changed;
  }
  bool take_route_change() {
    std::lock_guard g(m);
    return std::exchange(routes_changed, false);
  }

  std::mutex m;
  std::deque<std::string> lines;
  int readers_open = 0;
  bool closed = false;
  bool routes_changed = false;
  asio::experimental::concurrent_channel<void(asio::error_code, int)> doorbell;
};

// The session's pipes. Readers and the loop run on one strand, so the loop may
// cancel a reader's descriptor without a data race.
struct Pipes {
  std::optional<asio::posix::stream_descriptor> out;
  std::optional<asio::posix::stream_descriptor> err;
};

asio::awaitable<void> read_pipe(std::shared_ptr<Pipes> pipes, bool is_err,
                                std::shared_ptr<Mailbox> mb) {
  auto& desc = is_err ? pipes->err : pipes->out;
  LineSplitter splitter;
  std::array<char, 8192> buf;
  for (;;) {
    if (!desc || !desc->is_open()) break;
    asio::error_code ec;
    std::size_t n = co_await desc->async_read_some(asio::buffer(buf),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      for (auto& line : splitter.feed(std::string_view(buf.data(), n))) mb->push(std::move(line));
    }
    if (ec) break;  // end of stream, a read failure, or the session gave up on us
  }
  if (auto last = splitter.finish()) mb->push(std::move(*last));
  mb->reader_done();
}

// Whether this session is still the one in current_session.
bool is_current(VpnInner& s, std::uint64_t sid) {
  return s.current_session && s.current_session->sid == sid;
}

// The two waiting outcomes: the tunnel is wanted but the internet is gone, so
// the health watcher rebuilds it later instead of the user seeing an error.
// The wish is asked again in the same turn as the status is stored: a
// disconnect during the probe must not be followed by "waiting_network". False
// when it came: then the outcome is the one for a tunnel no longer wanted.
bool wait_for_network_if_still_wanted(Engine& e, std::uint64_t sid, std::string_view line) {
  return e.state().with([&](VpnInner& s) {
    if (!is_current(s, sid)) return true;  // a newer session owns the status
    if (!s.connection_wanted) return false;
    s.waiting_for_network = true;
    emit_log(e, line);
    store_status_locked(e, s, VpnStatus::WaitingNetwork);
    return true;
  });
}

enum class LineResult { Continue, AuthFailed };

// `connected`: the tunnel has been there once in this session (the connect
// watchdog is over, and an exit is no failure any more). `up`: "connected" is
// reported right now. `claimed`: OpenVPN has said the tunnel is up since its
// last (re)start; "connected" follows only once the machine agrees.
struct TunnelProgress {
  bool connected = false;
  bool up = false;
  bool claimed = false;
  std::string device;                     // the tun device OpenVPN named
  std::optional<std::string> route_add;   // the destination of its last route add
  bool route_failed = false;              // a route add failed since the last (re)start
  std::optional<std::string> not_there;   // why the last check failed
  std::vector<std::string> servers;       // the addresses given host routes
  std::optional<Clock::time_point> restart_deadline;
};

// Reports "connected" when the machine shows the tunnel OpenVPN claims, and
// takes it back (with the reason, once) when it stops showing it.
asio::awaitable<void> check_tunnel(EnginePtr e, std::uint64_t sid, TunnelProgress& p) {
  std::optional<std::string> why;
  if (p.route_failed) {
    why = "OpenVPN reported a route of the tunnel as not added";
  } else {
    // Named rather than a temporary of the co_await expression: g++ 12
    // destroys such temporaries before the call that uses them.
    TunnelFacts facts = co_await e->network().tunnel_facts(p.device);
    why = tunnel_verdict(p.device, facts);
  }
  if (!why) {
    p.not_there.reset();
    p.restart_deadline.reset();
    if (p.up) co_return;
    p.connected = true;
    p.up = true;
    e->state().with([&](VpnInner& s) {
      if (is_current(s, sid)) s.mark_connected(now_ms(), mono_now_ms());
    });
    set_status(*e, VpnStatus::Connected, sid);
    co_return;
  }
  // Logged when the tunnel stops being there, not again while it stays away
  // (routes added one by one would give a line each).
  const bool newly_gone = !p.not_there;
  p.not_there = why;
  if (newly_gone) {
    if (p.connected) {
      emit_log(*e, "[ui] Not connected: " + *why +
                       ". Traffic to the internet may leave outside the tunnel (the kill switch "
                       "blocks it); rebuilding the tunnel would not change the routes, so the "
                       "status says connected again once the kernel sends that traffic through "
                       "the tunnel.");
    } else {
      emit_log(*e, "[ui] Not connected yet: " + *why + ".");
    }
  }
  if (p.up) {
    p.up = false;
    set_status(*e, VpnStatus::Connecting, sid);
  }
}

asio::awaitable<LineResult> handle_line(EnginePtr e, std::uint64_t sid, const std::string& line,
                                        TunnelProgress& p, const EngineConfig& cfg) {
  emit_log(*e, line);
  LineMarkers m = scan_line(line, p.claimed, p.connected);
  if (m.device) p.device = *m.device;
  if (m.route_add) p.route_add = m.route_add;
  if (m.route_failed && !(m.route_exists && route_exists_is_harmless(p.route_add, p.servers)))
    p.route_failed = true;
  if (m.success && !p.claimed) {
    p.claimed = true;
    // The restart is over, whatever the check below finds: a route of the
    // local network that keeps the tunnel from showing is not cured by a
    // rebuild, so it gives none.
    p.restart_deadline.reset();
    emit_log(*e, "[ui] OpenVPN reports Initialization Sequence Completed");
    co_await check_tunnel(e, sid, p);
  }
  if (m.restart) {
    // The tunnel is down while OpenVPN reconnects (its device and routes stay,
    // so traffic waits instead of leaving): "connected" would be a lie. Each
    // restart gets one watchdog period of its own.
    p.claimed = false;
    p.route_failed = false;
    p.route_add.reset();
    p.not_there.reset();
    p.restart_deadline = Clock::now() + std::chrono::milliseconds(cfg.restart_timeout_ms);
    if (p.up) {
      p.up = false;
      set_status(*e, VpnStatus::Connecting, sid);
    }
  }
  co_return m.auth_failed ? LineResult::AuthFailed : LineResult::Continue;
}

// Waits until both readers reached the end of their streams, or the bound
// passes (a grandchild may hold the pipes open forever).
asio::awaitable<void> drain_readers(std::shared_ptr<Mailbox> mb, Clock::duration bound) {
  auto deadline = Clock::now() + bound;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (mb->open_readers() > 0 && Clock::now() < deadline) {
    timer.expires_at(deadline);
    co_await (mb->doorbell.async_receive(asio::use_awaitable) ||
              timer.async_wait(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<void> terminate_child_gracefully(EnginePtr e, Child& child, std::string name) {
  auto pid = child.id();
  if (!pid) {
    (void)child.kill();
    (void)co_await child.wait();
    co_return;
  }
  emit_log(*e, "[ui] Sending SIGTERM to " + name + " pid=" + std::to_string(*pid));
  (void)child.signal(SIGTERM);

  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(e->config().sigterm_grace);
  auto first = co_await (child.wait() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 0) {
    const ExitStatus& st = std::get<0>(first);
    if (st.wait_failed) {
      emit_log(*e, "[ui] Failed waiting for " + name + " after SIGTERM: " + st.wait_error);
    } else {
      emit_log(*e, "[ui] " + name + " exited after SIGTERM (code=" +
                       std::to_string(st.display_code()) + ")");
    }
    co_return;
  }
  emit_log(*e, "[ui] " + name + " did not exit after SIGTERM, sending SIGKILL");
  (void)child.kill();
  (void)co_await child.wait();
}

asio::awaitable<void> run_openvpn_session(EnginePtr e, SessionInputs in) {
  // Started on a strand of its own (start_openvpn_session): readers, loop and
  // clean-up share it.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  const std::uint64_t sid = in.sid;

  // The end of the session, whichever way it comes (also an exception, or the
  // runtime shutting down with the session unfinished): the credentials file
  // goes, then the slot is freed, so that a stopper that sees it empty knows
  // the file is gone.
  struct EndOfSession {
    Engine& e;
    const SessionInputs& in;
    bool done = false;
    void release() {
      done = true;
      delete_owned_auth_file(in.auth_path);
      e.state().with([this](VpnInner& s) {
        if (is_current(s, in.sid)) s.current_session.reset();
      });
    }
    ~EndOfSession() {
      if (!done) release();
    }
  } end{*e, in};

  emit_log(*e, "[ui] Starting OpenVPN (sid=" + std::to_string(sid) + ")");
  emit_log(*e, "[ui] Using config file: " + in.profile_path);
  std::string program = resolve_openvpn_binary(*e);
  emit_log(*e, "[ui] OpenVPN binary: " + program);

  std::vector<std::string> servers = co_await profile_server_addresses(e, in.profile_path);

  SpawnOptions opts;
  opts.program = program;
  // After the fixed part: a restart of OpenVPN's own (ping-restart) keeps the
  // device and its routes, so traffic waits for the tunnel instead of leaving
  // by the physical link; IPv6 to the internet is routed into the tunnel too,
  // where OpenVPN carries it when the server gave the tunnel IPv6 and drops it
  // when not (the routes are installed either way); and each of the profile's
  // servers gets a host route by the physical gateway, so that a restart that
  // turns to another server reaches it.
  opts.args = {"--config", in.profile_path, "--auth-user-pass", in.auth_path, "--auth-nocache",
               "--redirect-gateway", "def1", "--verb", "3",
               "--persist-tun", "--redirect-gateway", "ipv6"};
  for (auto& a : server_route_args(servers)) opts.args.push_back(std::move(a));
  opts.stdin_mode = StdinMode::Inherit;
  opts.stdout_mode = OutputMode::Pipe;
  opts.stderr_mode = OutputMode::Pipe;
  opts.kill_on_drop = true;
  // A program that crashes, or is killed, takes its tunnel with it.
  opts.end_with_program = true;

  auto spawned = Child::spawn(ex, opts);
  if (!spawned) {
    // OpenVPN never read the profile: it stays, whoever owns it.
    set_error_and_disconnect(*e, "Failed to start openvpn: " + spawned.error(), sid);
    end.release();
    co_return;
  }
  Child child = std::move(spawned).value();

  auto mb = std::make_shared<Mailbox>(ex);
  auto pipes = std::make_shared<Pipes>();
  {
    UniqueFd out = child.take_stdout();
    UniqueFd err = child.take_stderr();
    if (out) pipes->out.emplace(ex, out.release());
    if (err) pipes->err.emplace(ex, err.release());
    mb->readers_open = (pipes->out ? 1 : 0) + (pipes->err ? 1 : 0);
    if (pipes->out) asio::co_spawn(ex, read_pipe(pipes, false, mb), asio::detached);
    if (pipes->err) asio::co_spawn(ex, read_pipe(pipes, true, mb), asio::detached);
  }
  std::weak_ptr<Mailbox> weak_mb = mb;
  in.stop_rx.set_waker([weak_mb] {
    if (auto m = weak_mb.lock()) m->ring();
  });
  // However this frame ends (also destroyed unfinished when the runtime shuts
  // down), the stop signal must stop ringing into it first.
  struct ClearWaker {
    StopSignal::Receiver& rx;
    ~ClearWaker() { rx.set_waker(nullptr); }
  } clear_waker{in.stop_rx};
  // Declared after the mailbox's users above: dropped first, it waits for a
  // call under way.
  auto route_watch = e->network().watch_routes([weak_mb] {
    if (auto m = weak_mb.lock()) m->note_route_change();
  });
  if (auto why = route_watch->failure()) {
    emit_log(*e, "[ui] Route changes are not watched (" + *why +
                     "): the tunnel is checked only when OpenVPN reports it up.");
  }

  const auto deadline = Clock::now() + std::chrono::milliseconds(in.connect_timeout_ms);
  TunnelProgress progress;
  progress.servers = std::move(servers);
  const bool& connected = progress.connected;
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> draw(0, kSessionSources - 1);
  asio::steady_timer deadline_timer(ex);
  bool auth_failed = false;
  bool drained = false;
  // The watchdog that runs now: the connect's until the tunnel was there
  // once, then the one of a restart under way, if any.
  auto armed_deadline = [&]() -> std::optional<Clock::time_point> {
    if (!connected) return deadline;
    return progress.restart_deadline;
  };

  for (;;) {
    std::array<bool, kSessionSources> ready{};
    const auto watchdog = armed_deadline();
    ready[0] = in.stop_rx.ready();
    ready[1] = mb->has_lines();
    ready[2] = watchdog && Clock::now() >= *watchdog;
    ready[3] = child.try_wait().has_value();
    ready[4] = mb->route_change_pending();
    auto src = pick_ready_source(ready, draw(rng));
    if (!src) {
      if (!watchdog) {
        co_await (mb->doorbell.async_receive(asio::use_awaitable) || child.wait());
      } else {
        deadline_timer.expires_at(*watchdog);
        co_await (mb->doorbell.async_receive(asio::use_awaitable) || child.wait() ||
                  deadline_timer.async_wait(asio::use_awaitable));
      }
      continue;
    }

    if (*src == SessionSource::RouteChange) {
      mb->take_route_change();
      if (progress.claimed) co_await check_tunnel(e, sid, progress);
      continue;
    }

    if (*src == SessionSource::Deadline && connected) {
      // A restart of OpenVPN's own that did not bring the tunnel back: the
      // tunnel is rebuilt as after a network change, which stops this session.
      progress.restart_deadline.reset();
      if (!e->state().with([&](VpnInner& s) { return is_current(s, sid); })) continue;
      emit_log(*e, "[ui] Restart watchdog fired after " +
                       std::to_string(e->config().restart_timeout_ms) + "ms");
      switch (start_rebuild(e, "OpenVPN did not complete its restart. Rebuilding VPN.")) {
        case RebuildStart::Started:
          continue;
        case RebuildStart::UnderWay:
          // The rebuild under way stops this session; should it not, the
          // watchdog tries again rather than leave the wait unbounded.
          progress.restart_deadline =
              Clock::now() + std::chrono::milliseconds(e->config().restart_timeout_ms);
          continue;
        case RebuildStart::Impossible:
          break;
      }
      // Nothing can rebuild the tunnel (the connection is no longer wanted, or
      // what it was made from is gone): re-arming would only wait again, so
      // the restart ends as a connect that timed out does.
      co_await terminate_child_gracefully(e, child, "OpenVPN");
      set_error_and_disconnect(
          *e, restart_timeout_error_message(e->config().restart_timeout_ms, progress.not_there),
          sid);
      break;
    }

    if (*src == SessionSource::Stop) {
      bool closed = in.stop_rx.closed();
      bool value = in.stop_rx.take();
      // Nobody can ever publish on a signal whose senders are all gone: treat
      // it as a stop instead of waking up for it forever.
      if (!value && !closed) continue;
      emit_log(*e, "[ui] Stop signal received, terminating OpenVPN...");
      co_await terminate_child_gracefully(e, child, "OpenVPN");
      set_status(*e, VpnStatus::Disconnected, sid);
      break;
    }

    if (*src == SessionSource::Line) {
      auto line = mb->pop();
      if (!line) continue;
      if (co_await handle_line(e, sid, *line, progress, e->config()) == LineResult::AuthFailed) {
        auth_failed = true;
        break;
      }
      continue;
    }

    if (*src == SessionSource::Deadline) {
      emit_log(*e, "[ui] Connect watchdog fired after " + std::to_string(in.connect_timeout_ms) +
                       "ms");
      co_await terminate_child_gracefully(e, child, "OpenVPN");
      bool wanted = e->state().with([](VpnInner& s) { return s.connection_wanted; });
      bool reachable = true;
      if (wanted) reachable = (co_await internet_usable_for_tunnel(e)).has_value();
      bool waiting = deadline_outcome(wanted, reachable) == SessionEnd::WaitingNetwork &&
                     wait_for_network_if_still_wanted(
                         *e, sid,
                         "[ui] OpenVPN timed out because internet is unavailable. Waiting for "
                         "network instead of failing.");
      if (!waiting) {
        set_error_and_disconnect(
            *e, timeout_error_message(in.connect_timeout_ms, progress.not_there), sid);
      }
      break;
    }

    // OpenVPN exited. What it printed just before its exit decides the outcome
    // (an "AUTH_FAILED" line is an authentication failure, however the race
    // between the pipes and the exit went), so read the pipes out first: this
    // is the session's one drain.
    ExitStatus st = *child.try_wait();
    co_await drain_readers(mb, e->config().exit_drain);
    drained = true;
    while (auto line = mb->pop()) {
      if (co_await handle_line(e, sid, *line, progress, e->config()) == LineResult::AuthFailed) {
        auth_failed = true;
        break;
      }
    }
    if (auth_failed) break;
    int code = st.display_code();
    emit_log(*e, "[ui] OpenVPN exited (code=" + std::to_string(code) + ")");
    auto [stop_requested, wanted] = e->state().with(
        [](VpnInner& s) { return std::pair{s.session_stop_requested, s.connection_wanted}; });
    bool reachable = true;
    if (exit_needs_probe(stop_requested, connected, wanted))
      reachable = (co_await internet_usable_for_tunnel(e)).has_value();
    switch (exit_outcome(stop_requested, connected, wanted, reachable)) {
      case SessionEnd::Disconnected:
        set_status(*e, VpnStatus::Disconnected, sid);
        break;
      case SessionEnd::WaitingNetwork:
        if (!wait_for_network_if_still_wanted(
                *e, sid,
                "[ui] OpenVPN exited before connecting because internet is unavailable. Waiting "
                "for network instead of failing."))
          set_error_and_disconnect(*e, exit_error_message(code), sid);
        break;
      case SessionEnd::Error:
        set_error_and_disconnect(*e, exit_error_message(code), sid);
        break;
    }
    break;
  }

  // Seen while OpenVPN ran, or in what it printed just before its exit (then
  // it is already reaped, and terminating it does nothing).
  if (auth_failed) {
    emit_log(*e, "[ui] Auth failed, stopping...");
    co_await terminate_child_gracefully(e, child, "OpenVPN");
    set_error_and_disconnect(*e, "OpenVPN authentication failed (AUTH_FAILED).", sid);
  }

  // OpenVPN has been reaped; a grandchild may still hold the pipes, so the
  // readers get a bounded drain (unless the exit had one already) and are
  // then cut off.
  if (!drained) co_await drain_readers(mb, e->config().exit_drain);
  if (pipes->out) pipes->out->close();
  if (pipes->err) pipes->err->close();
  {
    asio::steady_timer t(ex);
    while (mb->open_readers() > 0) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
  }
  route_watch.reset();
  mb->close();

  bool profile_goes = in.owns_profile &&
                      !e->state().with([](VpnInner& s) { return s.kill_switch_enabled; });
  if (profile_goes) {
    auto remove = [profile = in.profile_path] { return delete_owned_profile(profile); };
    co_await e->runtime().run_blocking(std::move(remove));
  }
  end.release();
}

void start_openvpn_session(EnginePtr e, SessionInputs in) {
  auto strand = asio::make_strand(e->runtime().task_pool());
  e->runtime().spawn(strand, run_openvpn_session(e, std::move(in)));
}

}  // namespace qvpn::engine
