#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "platform/result.hpp"

namespace qvpn::engine {

// Who asks. A user's connect speaks for the user: it bumps the intent counter
// (`VpnInner::user_intent`) and its own value of the counter decides whether a
// disconnect arrived meanwhile. An automatic one acts on a wish the user
// expressed earlier and gives up as soon as the counter shows that the user has
// spoken since `intent` was read.
struct ConnectOrigin {
  bool automatic = false;
  std::uint64_t intent = 0;  // automatic only

  static ConnectOrigin user() { return {}; }
  static ConnectOrigin automatic_since(std::uint64_t intent) { return {true, intent}; }
};

// What a connect that did not fail came to.
enum class ConnectOutcome {
  SessionStarted,
  WaitingForNetwork,  // no usable internet: the health watcher connects later
  Cancelled,          // the user disconnected (or, for an automatic one, spoke) meanwhile
  // Refused at once because another connect runs; nothing changed. A user's
  // connect reports it as the error kConnectInProgress.
  AlreadyInProgress,
};

inline constexpr std::string_view kConnectInProgress = "VPN connect already in progress.";

asio::awaitable<Result<ConnectOutcome>> vpn_connect_attempt(EnginePtr e, std::string source,
                                                            std::string username,
                                                            std::string password,
                                                            ConnectOrigin origin);
// A user's connect; success also when a disconnect cancelled it.
asio::awaitable<Status> vpn_connect_inner(EnginePtr e, std::string source, std::string username,
                                          std::string password);
asio::awaitable<void> stop_current_session(EnginePtr e);
// The user's disconnect: the tunnel is no longer wanted, the user has spoken
// (an automatic connect under way gives up), and the session is stopped.
asio::awaitable<void> vpn_disconnect(EnginePtr e);

}  // namespace qvpn::engine
