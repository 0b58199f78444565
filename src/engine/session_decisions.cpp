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

// OpenVPN's own text of a line: without the "YYYY-MM-DD HH:MM:SS " it puts
// before each line it writes to standard output.
std::string_view without_timestamp(std::string_view line) {
  constexpr std::string_view shape = "dddd-dd-dd dd:dd:dd ";
  if (line.size() < shape.size()) return line;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = line[i];
    if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return line;
  }
  return line.substr(shape.size());
}

// "SIGUSR1[soft,ping-restart] received, process restarting" and the like,
// as OpenVPN begins the line. Text a server sends (a pushed option, an AUTH
// message) is echoed inside other lines, so it never counts.
bool restart_signal_line(std::string_view text) {
  for (std::string_view signal : {"SIGUSR1[soft,", "SIGHUP["}) {
    if (text.starts_with(signal) &&
        text.find("] received, process restarting", signal.size()) != std::string_view::npos)
      return true;
  }
  return false;
}

bool restart_line(std::string_view line) {
  const std::string_view text = without_timestamp(line);
  return text.starts_with("Restart pause") || restart_signal_line(text);
}
}  // namespace

LineMarkers scan_line(std::string_view line, bool up) {
  LineMarkers m;
  m.success = !up && contains(line, "Initialization Sequence Completed");
  m.restart = up && restart_line(line);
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
