// Everything the engine tells the outside world goes through this narrow sink:
// the desktop program plugs in its page bridge and tray; tests record.
// Implementations must return at once and must not call back into the engine
// (the engine calls some of these while holding its lock).
#pragma once

#include <string_view>

#include "engine/status.hpp"

namespace qvpn::engine {

inline constexpr std::string_view kEventVpnStatus = "vpn-status";
inline constexpr std::string_view kEventVpnLog = "vpn-log";

class EventSink {
 public:
  virtual ~EventSink() = default;
  // event is "vpn-status" or "vpn-log"; text is the payload string (valid UTF-8).
  virtual void emit(std::string_view event, std::string_view text) = 0;
  // Posts the tray refresh for this status to the GUI thread; never runs it here.
  virtual void update_tray_ui(VpnStatus status) = 0;
};

// A sink that drops everything (a program without a page or tray).
class NullSink final : public EventSink {
 public:
  void emit(std::string_view, std::string_view) override {}
  void update_tray_ui(VpnStatus) override {}
};

}  // namespace qvpn::engine
