#include "engine/session_decisions.hpp"

namespace qvpn::engine {

std::optional<SessionSource> pick_ready_source(const std::array<bool, 4>& ready, int start) {
  for (int i = 0; i < 4; ++i) {
    int k = (start + i) % 4;
    if (ready[static_cast<std::size_t>(k)]) return static_cast<SessionSource>(k);
  }
  return std::nullopt;
}

namespace {
bool contains(std::string_view line, std::string_view text) {
  return line.find(text) != std::string_view::npos;
}
}  // namespace

LineMarkers scan_line(std::string_view line, bool up) {
  LineMarkers m;
  m.success = !up && contains(line, "Initialization Sequence Completed");
  m.restart = up && (contains(line, "SIGUSR1[soft,") || contains(line, "SIGHUP") ||
                     contains(line, "process restarting") || contains(line, "Restart pause"));
  m.auth_failed = contains(line, "AUTH_FAILED") || contains(line, "auth-failure");
  return m;
}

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
  if (last_source != source) return CachedProfileChoice::NewSource;
  if (!cached_path || cached_source != source) return CachedProfileChoice::NoCache;
  return CachedProfileChoice::Reuse;
}

std::string exit_error_message(int code) {
  return "OpenVPN exited before connection was established (code=" + std::to_string(code) + ").";
}

std::string timeout_error_message(std::uint64_t ms) {
  return "Connect timed out after " + std::to_string(ms) +
         "ms (no Initialization Sequence Completed).";
}

}  // namespace qvpn::engine
