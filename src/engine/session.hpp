#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "engine/engine.hpp"
#include "engine/stop_signal.hpp"
#include "platform/process.hpp"

namespace qvpn::engine {

struct SessionInputs {
  std::uint64_t sid = 0;
  std::string profile_path;
  std::string auth_path;
  StopSignal::Receiver stop_rx;
  std::uint64_t connect_timeout_ms = 10000;
};

// Starts run_openvpn_session as a detached task on a strand of its own.
void start_openvpn_session(EnginePtr e, SessionInputs in);
asio::awaitable<void> run_openvpn_session(EnginePtr e, SessionInputs in);
asio::awaitable<void> terminate_child_gracefully(EnginePtr e, Child& child, std::string name);

}  // namespace qvpn::engine
