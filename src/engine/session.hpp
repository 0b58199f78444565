#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>

#include "engine/engine.hpp"
#include "engine/stop_signal.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn::engine {

struct SessionInputs {
  std::uint64_t sid = 0;
  std::string profile_path;
  // This attempt downloaded the profile: the session deletes it at its end
  // unless the kill switch keeps it as the cache. A profile the caller passed
  // in (also one in the private directory) stays theirs.
  bool owns_profile = false;
  std::string auth_path;
  // Held until the session has deleted the credentials file: marks it as in
  // use for other instances of the program.
  UniqueFd auth_lock;
  StopSignal::Receiver stop_rx;
  std::uint64_t connect_timeout_ms = 10000;
};

// Starts run_openvpn_session as a detached task on a strand of its own.
void start_openvpn_session(EnginePtr e, SessionInputs in);
asio::awaitable<void> run_openvpn_session(EnginePtr e, SessionInputs in);
asio::awaitable<void> terminate_child_gracefully(EnginePtr e, Child& child, std::string name);

}  // namespace qvpn::engine
