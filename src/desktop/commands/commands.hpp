// The program's own commands and the handler that routes a call to them.
#pragma once

#include <string_view>

#include "desktop/shell/shell.hpp"
#include "engine/engine.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

struct CommandEnv {
  engine::EnginePtr engine;  // the one VpnInner lives in here
  Runtime* runtime = nullptr;
};

// Takes the call when its name is one of the program's commands (exactly,
// case-sensitively). The asynchronous commands become one task each and the
// handler returns at once; the answer comes from the task.
bool dispatch_command(const CommandEnv& env, CommandCall& call);

inline constexpr std::string_view kPrefetchNeedsPath = "configPath is required";
inline constexpr std::string_view kPrefetchBlocked =
    "Kill switch is ON and VPN is not connected; cannot prefetch.";

}  // namespace qvpn::desktop
