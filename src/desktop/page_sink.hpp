// The engine's sink in the desktop program: events go to the pages through
// the main-thread queue; the tray refresh is a no-op until the tray exists.
#pragma once

#include "desktop/shell.hpp"
#include "engine/event_sink.hpp"

namespace qvpn::desktop {

class PageEventSink final : public engine::EventSink {
 public:
  explicit PageEventSink(Shell& shell) : shell_(shell) {}
  // Returns at once: the event is queued for the main thread.
  void emit(std::string_view event, std::string_view text) override {
    shell_.emit(std::string(event), nlohmann::json(std::string(text)));
  }
  void update_tray_ui(engine::VpnStatus) override {}

 private:
  Shell& shell_;
};

}  // namespace qvpn::desktop
