// Process start-up and the setup step of the desktop program.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/addons/addons.hpp"
#include "desktop/shell/app_config.hpp"
#include "desktop/addons/autostart.hpp"
#include "desktop/commands/commands.hpp"
#include "desktop/startup/page_sink.hpp"
#include "desktop/shell/shell.hpp"
#include "desktop/tray/tray.hpp"
#include "engine/engine.hpp"
#include "engine/engine_config.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {

inline constexpr const char* kAutostartArgs[] = {"--flag1", "--flag2"};

class App;

// What a test host injects. The program itself passes nothing: the engine then
// uses the machine's network, the privileged helper and the real OpenVPN.
struct DesktopOptions {
  std::shared_ptr<engine::NetworkOps> network;
  std::shared_ptr<engine::KillSwitchOps> killswitch;
  std::optional<engine::EngineConfig> engine_config;
  ShellOptions shell;
  // Runs on the main thread once the setup step has returned.
  std::function<void(App&)> after_setup;
  // Sees every engine event that goes to the page, on the emitting thread.
  PageEventSink::Tap event_tap;
  // The tray libraries to try, in order (empty: the usual names).
  std::vector<std::string> tray_libraries;
};

// The running application: the handle that the setup step, the command
// handler and the window handlers receive.
class App {
 public:
  Shell& shell() { return *shell_; }
  Runtime& runtime() { return *runtime_; }
  const engine::EnginePtr& engine() const { return engine_; }
  Tray* tray() { return tray_.get(); }
  AddonRegistry& addons() { return *addons_; }
  const AppContext& context() const { return *ctx_; }

 private:
  friend int run_desktop(DesktopOptions);
  friend Status setup_application(App&);
  DesktopOptions opts_;
  std::unique_ptr<Runtime> runtime_;
  // What pages hold open, made by the add-ons and closed through the shell;
  // it outlives both.
  std::unique_ptr<ResourceTable> resources_;
  std::unique_ptr<AddonRegistry> addons_;
  std::unique_ptr<AppContext> ctx_;
  std::unique_ptr<Shell> shell_;
  std::unique_ptr<Tray> tray_;  // outlives the sink that refers to it
  std::unique_ptr<PageEventSink> sink_;
  engine::EnginePtr engine_;
  CommandEnv env_;
};

// The program: from process start to the event loop. Returns only on failure
// (exit status 101) or when the event loop ends.
int run_desktop(DesktopOptions opts);

Status setup_application(App& app);
// What closing the main window does: it hides the window when a tray host
// shows the tray, whose Open brings it back; with no host the hidden program
// could be neither shown nor quit, so the window is only minimised and stays
// in the desktop's window list.
enum class CloseAction { Hide, Minimize };
CloseAction close_action(bool tray_shown_by_host);

void handle_main_window_event(App& app, WindowEvent& event);

// The start-at-login entry of this program (executable from /proc/self/exe,
// or the AppImage it runs from).
AutostartEntry autostart_entry_for_this_program();

}  // namespace qvpn::desktop
