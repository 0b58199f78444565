// Shared scaffolding for engine tests: a recording sink, scripted network and
// kill-switch fakes, a private TMPDIR per test, and a way to run a coroutine
// to its end from a test body.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/connect.hpp"
#include "engine/engine.hpp"
#include "platform/runtime.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/run_sync.hpp"
#include "support/temp_dir.hpp"

namespace qvpn::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One call the engine made on the sink. Defaulted equality compares both fields, so a test can
// compare a whole recorded list against an expected one.
struct Event {
  std::string name;  // "vpn-status", "vpn-log" or "tray"
  std::string text;
  bool operator==(const Event&) const = default;
};

// Lets gtest print events as "name text" when an expectation on them fails.
inline std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.name << " " << e.text;
}

// Every emit or tray update is appended under m_ and wakes all waiters on cv_. Readers get copies
// taken under the lock, so a test can inspect the record while engine threads keep emitting.
class RecordingSink final : public engine::EventSink {
 public:
  void emit(std::string_view event, std::string_view text) override {
    std::lock_guard g(m_);
    events_.push_back({std::string(event), std::string(text)});
    cv_.notify_all();
  }
  // Tray updates go into the same list as the events, named "tray" with the status text, so their
  // order relative to status and log lines is kept.
  void update_tray_ui(engine::VpnStatus s) override {
    std::lock_guard g(m_);
    events_.push_back({"tray", std::string(engine::status_text(s))});
    cv_.notify_all();
  }
  std::vector<Event> events() {
    std::lock_guard g(m_);
    return events_;
  }
  // Texts of one event name, in the order they were emitted.
  std::vector<std::string> texts(std::string_view name) {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (auto& e : events_)
      if (e.name == name) out.push_back(e.text);
    return out;
  }
  std::vector<std::string> statuses() { return texts("vpn-status"); }
  std::vector<std::string> logs() { return texts("vpn-log"); }
  // A single look at the record, with no waiting; use wait_for when the event may still be on its
  // way.
  bool has(std::string_view name, std::string_view text) {
    std::lock_guard g(m_);
    for (auto& e : events_)
      if (e.name == name && e.text == text) return true;
    return false;
  }
  // Waits until an event with this name and text has been recorded.
  bool wait_for(std::string_view name, std::string_view text,
                std::chrono::milliseconds limit = 10s) {
    std::unique_lock g(m_);
    // The predicate rescans the whole list on each wake, so an event recorded before the call
    // returns true at once; false means the limit passed without it.
    return cv_.wait_for(g, limit, [&] {
      for (auto& e : events_)
        if (e.name == name && e.text == text) return true;
      return false;
    });
  }
  bool wait_for_log_prefix(std::string_view prefix, std::chrono::milliseconds limit = 10s) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, limit, [&] {
      // rfind(prefix, 0) == 0 is a starts-with test: the prefix "OpenVPN" matches the log "OpenVPN
      // started" but not "old OpenVPN".
      for (auto& e : events_)
        if (e.name == "vpn-log" && e.text.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A network the test changes while engine threads read it: every field is
// behind one mutex.
class FakeNetwork final : public engine::NetworkOps {
 public:
  // All three facts change under one lock, so a probe never sees the path from one call with the
  // usability of another.
  void set(std::optional<engine::NetworkPath> p, bool usable, bool reachable) {
    std::lock_guard g(m_);
    path_ = std::move(p);
    usable_ = usable;
    reachable_ = reachable;
  }
  void set_reachable(bool reachable) {
    std::lock_guard g(m_);
    reachable_ = reachable;
  }
  // Probes answer with these paths in turn (then with the current path).
  void script_probes(std::vector<std::optional<engine::NetworkPath>> answers) {
    std::lock_guard g(m_);
    probes_ = std::move(answers);
  }
  // Delays only get_primary_network_path, which waits this long before answering.
  void set_route_delay(std::chrono::milliseconds d) {
    std::lock_guard g(m_);
    route_delay_ = d;
  }
  // The next probe (only that one) answers only after release_probe().
  void hold_next_probe() {
    std::lock_guard g(m_);
    // Clearing released_ here means a release from an earlier hold does not let this new hold
    // through.
    hold_next_ = true;
    released_ = false;
  }
  void release_probe() {
    std::lock_guard g(m_);
    released_ = true;
  }
  int probe_count() {
    std::lock_guard g(m_);
    return probe_count_;
  }
  // The kernel's routes to the internet go by this device rather than the
  // tunnel's (a local network's narrower routes); none: by the tunnel.
  void set_routes_by(std::optional<std::string> device) {
    std::lock_guard g(m_);
    routes_by_ = std::move(device);
  }
  // Tells every session's route watch that the routes changed, as the kernel would.
  void fire_route_change() {
    // The callbacks are copied under the lock and called after it is released. A callback that
    // opens or drops a watch takes watches_->m itself and would otherwise deadlock.
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard g(watches_->m);
      for (auto& [id, f] : watches_->calls) calls.push_back(f);
    }
    for (auto& f : calls) f();
  }
  // Route watches opened from now on fail for this reason.
  void fail_route_watches(std::string why) {
    // Watches already open keep working: each Watch reads the failure only in its constructor.
    std::lock_guard g(watches_->m);
    watches_->failure = std::move(why);
  }

  // Counts only watches that registered; a watch opened while a failure was set never enters
  // calls.
  int route_watches() {
    std::lock_guard g(watches_->m);
    return static_cast<int>(watches_->calls.size());
  }

  // The delay is read under the lock, but the lock is not held across the pause. The path is read
  // after it, so a set() made during the delay is what the caller gets.
  asio::awaitable<std::optional<engine::NetworkPath>> get_primary_network_path() override {
    std::chrono::milliseconds d;
    {
      std::lock_guard g(m_);
      d = route_delay_;
    }
    co_await pause(d);
    std::lock_guard g(m_);
    co_return path_;
  }
  asio::awaitable<bool> base_network_path_is_usable(engine::NetworkPath) override {
    std::lock_guard g(m_);
    co_return usable_;
  }
  // Order of a probe: count it and take the hold flag, poll every 5 ms until released, then answer
  // with the next scripted path if any, otherwise with the current network.
  asio::awaitable<std::optional<engine::NetworkPath>> internet_is_reachable() override {
    bool held;
    {
      std::lock_guard g(m_);
      ++probe_count_;
      // std::exchange clears the flag as it reads it, so only this probe is held and the next one
      // answers at once.
      held = std::exchange(hold_next_, false);
    }
    while (held) {
      co_await pause(std::chrono::milliseconds(5));
      std::lock_guard g(m_);
      held = !released_;
    }
    std::lock_guard g(m_);
    if (!probes_.empty()) {
      auto p = probes_.front();
      probes_.erase(probes_.begin());
      co_return p;
    }
    // With no path, an unusable path or reachability off, the probe reports no internet.
    if (!path_ || !usable_ || !reachable_) co_return std::nullopt;
    co_return path_;
  }
  // The device is reported up whenever a name is given. Every tunnel check address gets a route by
  // routes_by_ when set, otherwise by that same device, so by default the routes agree with the
  // device asked about.
  asio::awaitable<engine::TunnelFacts> tunnel_facts(std::string device) override {
    std::lock_guard g(m_);
    engine::TunnelFacts f;
    f.device_up = !device.empty();
    for (auto a : engine::kTunnelCheckIpv4)
      f.routes.push_back({std::string(a), routes_by_.value_or(device)});
    co_return f;
  }
  std::unique_ptr<RouteWatch> watch_routes(std::function<void()> on_change) override {
    return std::make_unique<Watch>(watches_, std::move(on_change));
  }

 private:
  // Shared through a shared_ptr between the fake and each Watch, so a Watch destroyed after the
  // FakeNetwork can still lock and remove itself.
  struct Watches {
    std::mutex m;
    int next = 0;
    std::vector<std::pair<int, std::function<void()>>> calls;
    std::optional<std::string> failure;
  };
  // Registers its callback in the constructor unless a failure is set, and removes it in the
  // destructor, so the callback runs only while the engine holds the watch.
  struct Watch final : RouteWatch {
    Watch(std::shared_ptr<Watches> w, std::function<void()> f) : w_(std::move(w)) {
      std::lock_guard g(w_->m);
      // Ids from a counter let the destructor erase exactly this watch, since std::function values
      // cannot be compared.
      id_ = w_->next++;
      failure_ = w_->failure;
      if (!failure_) w_->calls.emplace_back(id_, std::move(f));
    }
    std::optional<std::string> failure() const override { return failure_; }
    ~Watch() override {
      std::lock_guard g(w_->m);
      std::erase_if(w_->calls, [&](auto& c) { return c.first == id_; });
    }
    std::shared_ptr<Watches> w_;
    int id_ = 0;
    std::optional<std::string> failure_;
  };

  // Zero or negative durations return without a timer, so the coroutine does not suspend.
  static asio::awaitable<void> pause(std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return;
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
  }

  std::mutex m_;
  // The default is a usable, reachable network on eth0, so a test that sets nothing sees the
  // internet as available.
  std::optional<engine::NetworkPath> path_ = engine::NetworkPath{"eth0", "198.18.0.1"};
  bool usable_ = true;
  bool reachable_ = true;
  std::vector<std::optional<engine::NetworkPath>> probes_;
  std::chrono::milliseconds route_delay_{0};
  bool hold_next_ = false;
  bool released_ = false;
  int probe_count_ = 0;
  std::optional<std::string> routes_by_;
  std::shared_ptr<Watches> watches_ = std::make_shared<Watches>();
};

// Records every change in calls, under m. A test sets fail_with, apply_delay or hold_until_file
// before the engine acts to make changes fail, slow down or wait.
class FakeKillSwitch final : public engine::KillSwitchOps {
 public:
  std::mutex m;
  std::vector<std::string> calls;
  std::optional<std::string> fail_with;
  std::chrono::milliseconds apply_delay{0};
  // A change waits until this file exists (when set).
  std::string hold_until_file;

 protected:
  // Steps in order: record "enable X" or "disable X" (X empty when no argument), wait apply_delay,
  // poll every 5 ms until hold_until_file exists, then fail with fail_with or succeed.
  asio::awaitable<Status> change(bool enable, const std::optional<std::string>& p) override {
    {
      std::lock_guard g(m);
      calls.push_back(std::string(enable ? "enable " : "disable ") + p.value_or(""));
    }
    if (apply_delay.count() > 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, apply_delay);
      co_await t.async_wait(asio::use_awaitable);
    }
    while (!hold_until_file.empty() && !fs::exists(hold_until_file)) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await t.async_wait(asio::use_awaitable);
    }
    if (fail_with) co_return Err(*fail_with);
    co_return Status{};
  }
  // Recorded as "direct-disable"; it succeeds at once, with no delay, hold or failure.
  asio::awaitable<Status> disable_quietly() override {
    std::lock_guard g(m);
    calls.push_back("direct-disable");
    co_return Status{};
  }
  // The table is always reported absent, with nothing in it.
  asio::awaitable<engine::TableQuery> query_table() override {
    co_return engine::TableQuery{engine::TableState::Absent, {}};
  }
};

// The stand-in's lines of a tunnel coming up, as OpenVPN prints them.
inline constexpr std::string_view kTunnelUp =
    "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n";

// The engine's facts for running the stand-in for OpenVPN at `program`, with
// stop timings short enough for tests.
inline engine::EngineConfig fake_openvpn_config(const std::string& program) {
  engine::EngineConfig c;
  c.openvpn_system_path = program;
  c.sigterm_grace = 1500ms;
  c.stop_wait = 4000ms;
  c.exit_drain = 500ms;
  return c;
}

// Runs the engine's disconnect to its end on the runtime; run_sync throws if it takes longer than
// 60 s.
inline void disconnect_as_user(Runtime& rt, const engine::EnginePtr& e) {
  run_sync(rt, engine::vpn_disconnect(e));
}

}  // namespace qvpn::testing
