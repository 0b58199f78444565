// The decisions of a connect and of an OpenVPN session, as pure functions of
// what they have seen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvpn::engine {

// The sources a session loop waits on, in their cyclic order.
enum class SessionSource : int { Stop = 0, Line = 1, Deadline = 2, Exit = 3 };

// The first ready source in cyclic order from `start` (0..3), or none.
std::optional<SessionSource> pick_ready_source(const std::array<bool, 4>& ready, int start);

// `up`: the session reports the tunnel as connected right now. OpenVPN
// restarting by itself (ping-restart, a soft reset, SIGHUP) tears the tunnel
// down before it prints "Initialization Sequence Completed" again, so the
// success marker counts whenever the tunnel is not up, and a restart line
// only while it is.
struct LineMarkers {
  bool success = false;
  bool restart = false;
  bool auth_failed = false;
};
LineMarkers scan_line(std::string_view line, bool up);

enum class SessionEnd { Disconnected, WaitingNetwork, Error };

// OpenVPN exited. `reachable` is asked only when the answer matters.
bool exit_needs_probe(bool stop_requested, bool connected, bool wanted);
SessionEnd exit_outcome(bool stop_requested, bool connected, bool wanted, bool reachable);
// The connect watchdog fired.
SessionEnd deadline_outcome(bool wanted, bool reachable);

// A connect while the kill switch blocks downloads may only reuse the profile
// cached for its very source: a different source than the last one is new, and
// a profile cached for another source (the last source's download failed, or
// was refused) is no cache for this one.
enum class CachedProfileChoice { Reuse, NewSource, NoCache };
CachedProfileChoice choose_cached_profile(const std::optional<std::string>& last_source,
                                          const std::optional<std::string>& cached_path,
                                          const std::optional<std::string>& cached_source,
                                          const std::string& source);

std::string exit_error_message(int code);
std::string timeout_error_message(std::uint64_t connect_timeout_ms);

}  // namespace qvpn::engine
