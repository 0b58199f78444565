// Engine latency benchmark. Not a test: it prints figures and asserts nothing.
//
// (a) connect call -> OpenVPN exec: from the moment vpn_connect_inner is
//     called with a local profile to the moment the OpenVPN stand-in starts
//     running (it reports its own monotonic start time on its first line).
// (b) "Initialization Sequence Completed" -> "connected": from the stand-in's
//     monotonic time read just before it writes that line to the moment the
//     "connected" vpn-status event reaches the sink.
//
// The machine is faked (the internet is reachable at once, the kill switch is a
// no-op) so only the engine's own path is measured.
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/connect.hpp"
#include "engine/engine.hpp"
#include "engine/engine_config.hpp"
#include "engine/event_sink.hpp"
#include "engine/system_ops.hpp"
#include "platform/runtime.hpp"

#ifndef QVPN_BENCH_FAKE_OPENVPN
#define QVPN_BENCH_FAKE_OPENVPN ""
#endif

namespace {

using namespace qvpn::engine;

std::int64_t mono_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Answers at once with a usable primary path and reachable internet. The tunnel reports every
// kTunnelCheckIpv4 address routed through the very device asked about, so no engine check waits or
// fails.
class ReachableNetwork final : public NetworkOps {
 public:
  asio::awaitable<std::optional<NetworkPath>> get_primary_network_path() override {
    co_return path();
  }
  asio::awaitable<bool> base_network_path_is_usable(NetworkPath) override { co_return true; }
  asio::awaitable<std::optional<NetworkPath>> internet_is_reachable() override {
    co_return path();
  }
  asio::awaitable<TunnelFacts> tunnel_facts(std::string device) override {
    TunnelFacts f;
    f.device_up = true;
    for (auto a : kTunnelCheckIpv4) f.routes.push_back({std::string(a), device});
    co_return f;
  }
  // The callback is dropped, since routes never change here.
  std::unique_ptr<RouteWatch> watch_routes(std::function<void()>) override {
    return std::make_unique<RouteWatch>();
  }

 private:
  static NetworkPath path() { return NetworkPath{"bench0", std::string("198.18.0.1")}; }
};

// Every kill-switch change succeeds without touching anything, and the table is always reported
// absent.
class NoKillSwitch final : public KillSwitchOps {
 protected:
  asio::awaitable<qvpn::Status> change(bool, const std::optional<std::string>&) override {
    co_return qvpn::ok_status();
  }
  asio::awaitable<qvpn::Status> disable_quietly() override { co_return qvpn::ok_status(); }
  asio::awaitable<TableQuery> query_table() override {
    co_return TableQuery{TableState::Absent, {}};
  }
};

// Parses the decimal digits right after the first occurrence of key, and strtoll stops at the
// first non-digit. For example, "exec-stamp-ns=123\n" gives 123. A key followed by no digits
// yields 0, which callers treat as not seen.
std::optional<std::int64_t> stamp_after(std::string_view line, std::string_view key) {
  auto p = line.find(key);
  if (p == std::string_view::npos) return std::nullopt;
  return std::strtoll(std::string(line.substr(p + key.size())).c_str(), nullptr, 10);
}

// Picks the stand-in's time stamps out of its log lines and times the
// "connected" event on arrival.
class TimingSink final : public EventSink {
 public:
  // Each time is read before the lock is taken, so waiting for the mutex is not counted.
  void emit(std::string_view event, std::string_view text) override {
    // Only this event notifies, and wait_connected also needs ready_at_, which is set under the
    // same mutex.
    if (event == kEventVpnStatus && text == "connected") {
      const std::int64_t now = mono_ns();
      std::lock_guard<std::mutex> g(m_);
      connected_at_ = now;
      cv_.notify_all();
      return;
    }
    if (event != kEventVpnLog) return;
    // rfind with position 0 is a prefix test.
    if (text.rfind("[ui] Starting OpenVPN", 0) == 0) {
      const std::int64_t now = mono_ns();
      std::lock_guard<std::mutex> g(m_);
      session_start_at_ = now;
      return;
    }
    if (text.rfind("[ui] OpenVPN binary:", 0) == 0) {
      const std::int64_t now = mono_ns();
      std::lock_guard<std::mutex> g(m_);
      binary_at_ = now;
      return;
    }
    if (text.rfind("fake-openvpn ", 0) != 0) return;
    std::lock_guard<std::mutex> g(m_);
    if (auto t = stamp_after(text, "exec-stamp-ns=")) exec_at_ = *t;
    // This guard is needed because "stamp-ns=" is also found inside "exec-stamp-ns="; without it
    // the exec line would set ready_at_ as well.
    if (text.find("Initialization Sequence Completed") != std::string_view::npos) {
      if (auto t = stamp_after(text, "stamp-ns=")) ready_at_ = *t;
    }
  }
  void update_tray_ui(VpnStatus) override {}

  // Must run before each connect, because the wait predicate tests for zero and values left from
  // the previous run would satisfy it at once.
  void reset() {
    std::lock_guard<std::mutex> g(m_);
    exec_at_ = ready_at_ = connected_at_ = session_start_at_ = binary_at_ = 0;
  }

  struct Sample {
    std::int64_t exec_at, ready_at, connected_at, session_start_at, binary_at;
  };
  // Blocks until both the connected time and the completion stamp are set, or the limit passes,
  // then returns nothing. exec_at may still be 0, so main checks it.
  std::optional<Sample> wait_connected(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, limit, [&] { return connected_at_ != 0 && ready_at_ != 0; }))
      return std::nullopt;
    return Sample{exec_at_, ready_at_, connected_at_, session_start_at_, binary_at_};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  // 0 means the mark was not seen in the current run.
  std::int64_t exec_at_ = 0, ready_at_ = 0, connected_at_ = 0;
  std::int64_t session_start_at_ = 0, binary_at_ = 0;
};

// The call time is stored before the connect begins, and main reads it only after the future's
// get, which orders the write before the read.
asio::awaitable<qvpn::Status> timed_connect(EnginePtr e, std::string profile,
                                            std::int64_t* called_at) {
  *called_at = mono_ns();
  co_return co_await vpn_connect_inner(e, std::move(profile), "bench", "bench-password");
}

// Marks the connection as unwanted and counts a new user intent in the engine state, then stops
// the session, so the next run starts from a stopped engine.
asio::awaitable<void> disconnect(EnginePtr e) {
  e->state().with([](VpnInner& s) {
    s.connection_wanted = false;
    s.user_intent++;
  });
  co_await stop_current_session(e);
}

struct Stats {
  double median_us, p99_us, min_us, max_us;
};

// Takes the vector by value so that sorting leaves the caller's copy unchanged; it needs at least
// one value, and row skips empty vectors. For example, {1,3,5,7} gives a median of (3+5)/2 = 4.
Stats stats(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? double(v[n / 2]) : (double(v[n / 2 - 1]) + double(v[n / 2])) / 2;
  // For example, n = 200 gives k = (19800+99)/100 = 198, so v[197]; n = 1 gives k = 1.
  std::size_t k = (99 * n + 99) / 100;  // ceil(0.99 n): the nearest-rank 99th percentile
  if (k == 0) k = 1;
  // The inputs are nanoseconds, so dividing by 1000 gives microseconds.
  return {median / 1000.0, double(v[k - 1]) / 1000.0, double(v.front()) / 1000.0,
          double(v.back()) / 1000.0};
}

void usage() {
  std::fprintf(stderr, "usage: qvpn-bench-engine [--runs N] [--fake-openvpn PATH]\n");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 200;
  std::string fake = QVPN_BENCH_FAKE_OPENVPN;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--fake-openvpn" && i + 1 < argc) {
      fake = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  if (runs < 1 || fake.empty() || access(fake.c_str(), X_OK) != 0) {
    usage();
    std::fprintf(stderr, "the OpenVPN stand-in is missing: %s\n", fake.c_str());
    return 2;
  }

  // A private temporary directory of our own, so the engine's files stay here.
  char tmpl[] = "/tmp/qvpn-bench.XXXXXX";
  // mkdtemp rewrites the XXXXXX in place, so tmpl then names the directory it made.
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path tmp = tmpl;
  // Everything the engine writes under TMPDIR lands in this directory, which remove_all deletes at
  // the end.
  setenv("TMPDIR", tmpl, 1);
  const std::string profile = (tmp / "bench.ovpn").string();
  {
    std::ofstream f(profile);
    f << "client\ndev tun\nproto udp\nremote 198.18.0.1 1194\nnobind\n";
  }

  TimingSink sink;
  int failures = 0;
  std::vector<std::int64_t> to_exec, to_connected, to_session, binary_to_exec;
  {
    qvpn::Runtime rt;
    EngineParts parts;
    parts.runtime = &rt;
    parts.sink = &sink;
    parts.config.openvpn_system_path = fake;
    parts.config.stop_poll = std::chrono::milliseconds(1);
    parts.network = std::make_shared<ReachableNetwork>();
    parts.killswitch = std::make_shared<NoKillSwitch>();
    EnginePtr e = Engine::create(std::move(parts));

    // The warm-up counts iterations, failed ones included, and their samples are dropped, so at
    // most `runs` samples are kept.
    const int warmup = 5;
    for (int i = 0; i < warmup + runs; ++i) {
      sink.reset();
      std::int64_t called_at = 0;
      auto fut = asio::co_spawn(rt.executor(), timed_connect(e, profile, &called_at),
                                asio::use_future);
      // get returns when the connect call finishes, not when the tunnel is up; that moment comes
      // from the sink.
      qvpn::Status st = fut.get();
      if (!st.ok()) {
        std::fprintf(stderr, "connect failed: %s\n", st.error().c_str());
        ++failures;
        // More than ten failures in total, from a failed connect or a missing event, end the loop
        // early.
        if (failures > 10) break;
        continue;
      }
      auto sample = sink.wait_connected(std::chrono::seconds(10));
      // The session is stopped even when no sample arrived, so the next run starts from a stopped
      // engine.
      asio::co_spawn(rt.executor(), disconnect(e), asio::use_future).get();
      if (!sample || sample->exec_at == 0) {
        std::fprintf(stderr, "run %d: no connected event\n", i);
        ++failures;
        if (failures > 10) break;
        continue;
      }
      if (i < warmup) continue;
      to_exec.push_back(sample->exec_at - called_at);
      to_connected.push_back(sample->connected_at - sample->ready_at);
      // The breakdown rows need both engine log lines; a run that lacks either still counts in
      // rows (a) and (b).
      if (sample->session_start_at != 0 && sample->binary_at != 0) {
        to_session.push_back(sample->session_start_at - called_at);
        binary_to_exec.push_back(sample->exec_at - sample->binary_at);
      }
    }
    // The engine is released before the runtime is stopped and joined.
    e.reset();
    rt.stop();
    rt.join();
  }
  std::error_code ec;
  // Errors go into ec, so a directory left behind does not fail the benchmark.
  std::filesystem::remove_all(tmp, ec);

  if (to_exec.empty()) {
    std::fprintf(stderr, "no measurement\n");
    return 1;
  }
  std::printf("engine latency over %zu runs (%d failed)\n", to_exec.size(), failures);
  std::printf("%-54s %10s %10s %10s %10s\n", "measure", "median", "p99", "min", "max");
  auto row = [](const char* name, const std::vector<std::int64_t>& v) {
    if (v.empty()) return;
    const Stats s = stats(v);
    // The figures are in microseconds, so dividing by 1000 prints milliseconds.
    std::printf("%-54s %8.3fms %8.3fms %8.3fms %8.3fms\n", name, s.median_us / 1000,
                s.p99_us / 1000, s.min_us / 1000, s.max_us / 1000);
  };
  row("(a) connect call -> OpenVPN exec (local profile)", to_exec);
  row("    of which: call -> \"[ui] Starting OpenVPN\" line", to_session);
  row("    of which: \"[ui] OpenVPN binary\" line -> exec", binary_to_exec);
  row("(b) \"Initialization Sequence Completed\" -> event", to_connected);
  // Any failure gives exit code 1, even when figures were printed.
  return failures == 0 ? 0 : 1;
}
