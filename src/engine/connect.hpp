#pragma once

#include <asio/awaitable.hpp>

#include <string>

#include "engine/engine.hpp"
#include "platform/result.hpp"

namespace qvpn::engine {

// Who asks: a user's connect that passes its checks makes an automatic
// reconnect under way give up; a refused or invalid one changes nothing.
enum class ConnectOrigin { User, Automatic };

asio::awaitable<Status> vpn_connect_inner(EnginePtr e, std::string source, std::string username,
                                          std::string password,
                                          ConnectOrigin origin = ConnectOrigin::User);
asio::awaitable<void> stop_current_session(EnginePtr e);
// The kill-switch clean-up that runs at the end of every stop.
asio::awaitable<void> cleanup_killswitch_when_disabled(EnginePtr e);

}  // namespace qvpn::engine
