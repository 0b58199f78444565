/*
 * Turns what an OpenVPN session has seen into its decisions with no I/O of their own: which ready
 * source a session loop serves next, what one line of OpenVPN's output reports, how a session ends
 * after an exit or a watchdog, whether a cached profile may be reused, and the error texts.
 * scan_line strips the time stamp once and hands the remaining text to private matchers, each of
 * which only counts OpenVPN's text at the start of the line. exit_needs_probe tells the caller
 * whether to measure reachability before exit_outcome reads it.
 */
#include "engine/session_decisions.hpp"

namespace qvpn::engine {

// The rotating start keeps one busy source from starving the rest: with start 3 and only sources 0
// and 4 ready, k runs 3, 4 and returns RouteChange before wrapping to Stop; start must stay in
// 0..4, as a negative value would give a negative k.
std::optional<SessionSource> pick_ready_source(const std::array<bool, kSessionSources>& ready,
                                               int start) {
  for (int i = 0; i < kSessionSources; ++i) {
    int k = (start + i) % kSessionSources;
    if (ready[static_cast<std::size_t>(k)]) return static_cast<SessionSource>(k);
  }
  return std::nullopt;
}

namespace {
// OpenVPN's own text of a line: without the "YYYY-MM-DD HH:MM:SS " it puts
// before each line it writes to standard output.
std::string_view without_timestamp(std::string_view line) {
  // Each 'd' accepts any ASCII digit and every other character must match exactly; a shorter line
  // or any mismatch is returned whole, so an unstamped line is still matched by its own text.
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < shape.size()) return line;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return line;
  }
  return line.substr(shape.size());
}

// "SIGUSR1[soft,ping-restart] received, process restarting" and the like,
// as OpenVPN begins the line.
bool restart_signal_line(std::string_view text) {
  // The tail is searched only after the prefix, and SIGUSR1 must be soft, so "SIGUSR1[hard,...]
  // received, process restarting" is no restart.
  for (std::string_view signal : {"SIGUSR1[soft,", "SIGHUP["}) {
    if (text.starts_with(signal) &&
        text.find("] received, process restarting", signal.size()) != std::string_view::npos)
      return true;
  }
  return false;
}

bool restart_line(std::string_view text) {
  return text.starts_with("Restart pause") || restart_signal_line(text);
}

// "Initialization Sequence Completed" as the whole line; OpenVPN says "...
// With Errors" when a step of setting up the tunnel (a route, say) failed.
bool success_line(std::string_view text) { return text == "Initialization Sequence Completed"; }

// The control message the server sent after authentication ("AUTH_FAILED" or
// "AUTH_FAILED,reason"), and the signal OpenVPN raises for it.
bool auth_failed_line(std::string_view text) {
  return text.starts_with("AUTH: Received control message: AUTH_FAILED") ||
         text.starts_with("SIGTERM[soft,auth-failure]") ||
         text.starts_with("SIGUSR1[soft,auth-failure]");
}

// The word after `lead` up to the next blank, when the line begins with lead
// and the word is followed by `tail`.
std::optional<std::string> word_between(std::string_view text, std::string_view lead,
                                        std::string_view tail) {
  if (!text.starts_with(lead)) return std::nullopt;
  std::string_view rest = text.substr(lead.size());
  std::size_t end = rest.find(' ');
  // The tail includes its leading blank: "TUN/TAP device tun0 opened" leaves rest "tun0 opened",
  // end 4, and " opened" follows, giving "tun0"; an empty word (end 0) or no blank after the word
  // gives none.
  if (end == 0 || end == std::string_view::npos) return std::nullopt;
  if (!rest.substr(end).starts_with(tail)) return std::nullopt;
  return std::string(rest.substr(0, end));
}

std::optional<std::string> device_line(std::string_view text) {
  for (std::string_view lead : {"TUN/TAP device ", "DCO device "}) {
    if (auto d = word_between(text, lead, " opened")) return d;
  }
  return std::nullopt;
}

std::optional<std::string> route_add_line(std::string_view text) {
  for (std::string_view lead : {"net_route_v4_add: ", "net_route_v6_add: "}) {
    if (auto d = word_between(text, lead, " ")) return d;
  }
  return std::nullopt;
}
}  // namespace

LineMarkers scan_line(std::string_view line, bool up, bool was_up) {
  const std::string_view text = without_timestamp(line);
  LineMarkers m;
  m.success = !up && success_line(text);
  // A "Restart pause" line before the first success, with up and was_up both false, sets no
  // restart marker, while success is ignored once up is true.
  m.restart = (up || was_up) && restart_line(text);
  m.auth_failed = auth_failed_line(text);
  m.device = device_line(text);
  m.route_add = route_add_line(text);
  m.route_exists = text.starts_with("NOTE: Linux route add command failed because route exists");
  // route_exists implies route_failed, so callers must check route_exists to tell a "File exists"
  // failure from a real one.
  m.route_failed = m.route_exists || text.starts_with("ERROR: Linux route add command failed") ||
                   text.starts_with("ERROR: Linux IPv6 route add command failed");
  return m;
}

bool route_exists_is_harmless(const std::optional<std::string>& destination,
                              const std::vector<std::string>& server_addresses) {
  if (!destination) return false;
  for (const auto& a : server_addresses) {
    if (*destination == a + "/32") return true;
  }
  return false;
}

// Only in this case does exit_outcome's answer depend on reachable; in every other case the probe
// would be wasted.
bool exit_needs_probe(bool stop_requested, bool connected, bool wanted) {
  return !stop_requested && !connected && wanted;
}

SessionEnd exit_outcome(bool stop_requested, bool connected, bool wanted, bool reachable) {
  if (stop_requested || connected) return SessionEnd::Disconnected;
  if (wanted && !reachable) return SessionEnd::WaitingNetwork;
  return SessionEnd::Error;
}

SessionEnd deadline_outcome(bool wanted, bool reachable) {
  if (wanted && !reachable) return SessionEnd::WaitingNetwork;
  return SessionEnd::Error;
}

CachedProfileChoice choose_cached_profile(const std::optional<std::string>& last_source,
                                          const std::optional<std::string>& cached_path,
                                          const std::optional<std::string>& cached_source,
                                          const std::string& source) {
  // An empty last_source differs from every source, so the first connect is NewSource; last "a",
  // source "a", cached for "b" gives NoCache.
  if (last_source != source) return CachedProfileChoice::NewSource;
  if (!cached_path || cached_source != source) return CachedProfileChoice::NoCache;
  return CachedProfileChoice::Reuse;
}

std::string exit_error_message(int code) {
  return "OpenVPN exited before connection was established (code=" + std::to_string(code) + ").";
}

namespace {
std::string timed_out_message(const std::string& what, std::uint64_t ms,
                              const std::optional<std::string>& not_there) {
  // "Connect", 10000 and "no route" give "Connect timed out after 10000ms (the tunnel was not
  // there: no route)."
  if (not_there)
    return what + " timed out after " + std::to_string(ms) + "ms (the tunnel was not there: " +
           *not_there + ").";
  return what + " timed out after " + std::to_string(ms) +
         "ms (no Initialization Sequence Completed).";
}
}  // namespace

std::string timeout_error_message(std::uint64_t ms, const std::optional<std::string>& not_there) {
  return timed_out_message("Connect", ms, not_there);
}

std::string restart_timeout_error_message(std::uint64_t ms,
                                          const std::optional<std::string>& not_there) {
  return timed_out_message("OpenVPN's restart", ms, not_there);
}

}  // namespace qvpn::engine
