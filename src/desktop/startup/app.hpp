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

// What the main window does when the user closes it or a tray host comes or
// goes, decided in this one place. A close hides the window while a tray host
// shows the tray, whose Open brings it back; with no host the hidden program
// could be neither shown nor quit, so a close only minimises it and it stays
// in the desktop's window list. For the same reason a window hidden by a
// close is mapped again, minimised, once no host is left.
enum class MainWindowChange { CloseRequested, TrayHostChanged };
enum class MainWindowAction { Nothing, Hide, Minimize, ShowMinimized };
MainWindowAction main_window_action(MainWindowChange change, bool tray_shown_by_host, bool hidden_by_close);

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
  friend void apply_main_window_change(App&, MainWindowChange);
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
  bool main_hidden_by_close_ = false;  // the last close hid the window
};

// The program: from process start to the event loop. Returns only on failure
// (exit status 101) or when the event loop ends.
int run_desktop(DesktopOptions opts);

Status setup_application(App& app);
// Main thread: the action for the change, applied to the window "main".
void apply_main_window_change(App& app, MainWindowChange change);

void handle_main_window_event(App& app, WindowEvent& event);

// The start-at-login entry of this program: the file addons::this_program_file
// names.
AutostartEntry autostart_entry_for_this_program();

}  // namespace qvpn::desktop
