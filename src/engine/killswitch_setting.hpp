// Turning the kill switch on and off for the user: the profile, the helper run,
// the table check and the stored flag, as one decision.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "engine/engine.hpp"
#include "platform/result.hpp"

namespace qvpn::engine {

inline constexpr std::string_view kKillSwitchNeedsPath =
    "config_path is required when enabling kill switch.";
inline constexpr std::string_view kKillSwitchTableRemains =
    "Kill switch disable returned success, but nft table still exists (inet/quelmarkillswitch). "
    "Refusing to lie.";
inline constexpr std::string_view kKillSwitchEnableOvertaken =
    "Kill switch was turned off before this enable could run; it stays off.";

// The warning line of a disable that nft could not confirm (`reason` says why).
std::string kill_switch_table_unknown_text(std::string_view reason);

// Enabling prepares the profile of `config_path` (or of the cached profile
// when it is blank), then runs the helper; the flag turns true in the
// helper's own turn, unless a disable asked for after this enable has taken
// the table away meanwhile (then nothing runs). Disabling runs the helper and
// asks nft in one turn; the flag turns false only when nft said the table is
// gone. Errors are the texts the command hands to the user; every failure of
// the helper or of the profile leaves the flag as it was.
asio::awaitable<Status> set_kill_switch(EnginePtr e, bool enabled,
                                        std::optional<std::string> config_path);

}  // namespace qvpn::engine
