// The decisions of a connect and of an OpenVPN session, as pure functions of
// what they have seen.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvpn::engine {

// The sources a session loop waits on, in their cyclic order. RouteChange:
// the kernel's routes, addresses or links changed since the session last
// looked.
enum class SessionSource : int { Stop = 0, Line = 1, Deadline = 2, Exit = 3, RouteChange = 4 };
inline constexpr int kSessionSources = 5;

// The first ready source in cyclic order from `start` (0..4), or none.
std::optional<SessionSource> pick_ready_source(const std::array<bool, kSessionSources>& ready,
                                               int start);

// What one of OpenVPN's lines says, read as OpenVPN writes it: after its time
// stamp, the line must begin with OpenVPN's own text. Text a peer controls (a
// certificate's name in a VERIFY line, a pushed option, a control message)
// is echoed inside other lines and never counts.
//
// `up`: OpenVPN has reported the tunnel up in this session. OpenVPN
// restarting by itself (ping-restart, a soft reset, SIGHUP) tears the tunnel
// down before it prints "Initialization Sequence Completed" again, so the
// success marker counts whenever the tunnel is not up, and a restart line
// only while it is, or (`was_up`) once it has been in this session: a restart
// that fails and restarts again is still a restart.
struct LineMarkers {
  bool success = false;
  bool restart = false;
  bool auth_failed = false;
  // "TUN/TAP device tun0 opened" (or its data-channel-offload twin): the
  // device this OpenVPN made.
  std::optional<std::string> device;
  // The destination of a route add OpenVPN reports ("net_route_v4_add:
  // 0.0.0.0/1 via ..." gives "0.0.0.0/1"); its failure follows it.
  std::optional<std::string> route_add;
  // A route add OpenVPN reports as failed ("ERROR: Linux route add command
  // failed"); route_exists: it failed because the route exists ("File
  // exists").
  bool route_failed = false;
  bool route_exists = false;
};
LineMarkers scan_line(std::string_view line, bool up, bool was_up = false);

// Whether a route add that failed because the route exists still leaves the
// tunnel's routes as meant: only a host route to one of the profile's servers
// (which OpenVPN adds by itself for the server it talks to as well) may be
// there already.
bool route_exists_is_harmless(const std::optional<std::string>& destination,
                              const std::vector<std::string>& server_addresses);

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
// `not_there`: OpenVPN reported the tunnel up, but the machine did not show
// it, for this reason.
std::string timeout_error_message(std::uint64_t connect_timeout_ms,
                                  const std::optional<std::string>& not_there = std::nullopt);
// The same for a restart of OpenVPN's own that nothing can rebuild.
std::string restart_timeout_error_message(std::uint64_t restart_timeout_ms,
                                          const std::optional<std::string>& not_there);

}  // namespace qvpn::engine
