#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "engine/engine.hpp"
#include "platform/result.hpp"

namespace qvpn::engine {

asio::awaitable<Status> vpn_connect_inner(EnginePtr e, std::string source, std::string username,
                                          std::string password);
asio::awaitable<void> stop_current_session(EnginePtr e);
// The kill-switch clean-up that runs at the end of every stop.
asio::awaitable<void> cleanup_killswitch_when_disabled(EnginePtr e);

}  // namespace qvpn::engine
