// The machine, as the desktop tests want it: a network that is always up and
// a kill-switch helper whose answers the test sets.
#pragma once

#include <asio/awaitable.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/system_ops.hpp"

namespace qvpn::desktop::testing {

// Both the primary path and the reachability check answer the same interface and address, and the
// base path is always usable, so the engine never waits on a real interface.
class FakeNetwork final : public engine::NetworkOps {
 public:
  asio::awaitable<std::optional<engine::NetworkPath>> get_primary_network_path() override {
    co_return engine::NetworkPath{"eth0", std::string("10.0.0.1")};
  }
  asio::awaitable<bool> base_network_path_is_usable(engine::NetworkPath) override { co_return true; }
  asio::awaitable<std::optional<engine::NetworkPath>> internet_is_reachable() override {
    co_return engine::NetworkPath{"eth0", std::string("10.0.0.1")};
  }
  // The tunnel the stand-in for OpenVPN names is always there.
  asio::awaitable<engine::TunnelFacts> tunnel_facts(std::string device) override {
    engine::TunnelFacts f;
    f.device_up = true;
    // One route through the requested device for each address in kTunnelCheckIpv4. Whatever device
    // is asked about therefore reads as up and routed.
    for (auto a : engine::kTunnelCheckIpv4) f.routes.push_back({std::string(a), device});
    co_return f;
  }
  // The callback is dropped, so no route change is ever reported.
  std::unique_ptr<RouteWatch> watch_routes(std::function<void()>) override {
    return std::make_unique<RouteWatch>();
  }
};

// Records every change and answers with the errors given to set(). All state sits behind m_, so
// the test can read calls() while engine coroutines run.
class FakeKillSwitch final : public engine::KillSwitchOps {
 public:
  struct Call {
    bool enable;
    std::optional<std::string> path;
  };
  void set(std::optional<std::string> enable_error, std::optional<std::string> disable_error,
           bool table_exists) {
    std::lock_guard<std::mutex> g(m_);
    enable_error_ = std::move(enable_error);
    disable_error_ = std::move(disable_error);
    table_exists_ = table_exists;
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }

 protected:
  // The call is recorded before the error is chosen, so failed changes appear in calls() too.
  // Enabling fails only with enable_error_, disabling only with disable_error_.
  asio::awaitable<Status> change(bool enable, const std::optional<std::string>& path) override {
    std::lock_guard<std::mutex> g(m_);
    calls_.push_back({enable, path});
    const auto& err = enable ? enable_error_ : disable_error_;
    if (err) co_return Err(*err);
    co_return Status{};
  }
  // Runs through change(), so it shows up in calls() as a disable with no path and fails whenever
  // disable_error_ is set.
  asio::awaitable<Status> disable_quietly() override { co_return co_await change(false, {}); }
  // Present or Absent as last given to set(); the second field is left empty.
  asio::awaitable<engine::TableQuery> query_table() override {
    std::lock_guard<std::mutex> g(m_);
    co_return engine::TableQuery{table_exists_ ? engine::TableState::Present
                                               : engine::TableState::Absent,
                                 {}};
  }

 private:
  std::mutex m_;
  std::optional<std::string> enable_error_, disable_error_;
  bool table_exists_ = false;
  std::vector<Call> calls_;
};

}  // namespace qvpn::desktop::testing
