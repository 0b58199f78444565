// The engine's sink in the desktop program: events go to the pages and tray
// refreshes to the tray, both through the main-thread queue.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "desktop/shell/shell.hpp"
#include "desktop/tray/tray.hpp"
#include "engine/event_sink.hpp"

namespace qvpn::desktop {

class PageEventSink final : public engine::EventSink {
 public:
  // tap, when given, sees every event too (a test host's record); it runs on
  // the emitting thread and must return at once.
  using Tap = std::function<void(std::string_view event, std::string_view text)>;
  explicit PageEventSink(Shell& shell, Tap tap = {}) : shell_(shell), tap_(std::move(tap)) {}
  // Returns at once: the event is queued for the main thread.
  void emit(std::string_view event, std::string_view text) override {
    if (tap_) tap_(event, text);
    shell_.emit(std::string(event), nlohmann::json(std::string(text)));
  }
  // Never waits: off the main thread the refresh is queued for it.
  void update_tray_ui(engine::VpnStatus status) override {
    if (Tray* t = tray_.load(std::memory_order_acquire)) t->update_tray_ui(status);
  }
  // Main thread, from the setup step, before anything reports a status.
  void set_tray(Tray* tray) { tray_.store(tray, std::memory_order_release); }

 private:
  Shell& shell_;
  Tap tap_;
  std::atomic<Tray*> tray_{nullptr};
};

}  // namespace qvpn::desktop
