#include "desktop/startup/app.hpp"

#include <pthread.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>

#include "blocks/env.hpp"
#include "desktop/addons/autostart.hpp"
#include "desktop/startup/path_repair.hpp"
#include "desktop/addons/program_addons.hpp"
#include "desktop/startup/program_engine.hpp"
#include "engine/watcher.hpp"

namespace qvpn::desktop {

namespace {

constexpr std::size_t kContextThreadStack = 8u * 1024u * 1024u;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

struct ContextJob {
  std::optional<Result<AppContext>> result;
};

void* context_thread_main(void* p) {
  auto* job = static_cast<ContextJob*>(p);
  job->result.emplace(create_app_context());
  return nullptr;
}

// The application context is built on a thread of its own with a large stack.
AppContext create_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStack);
  ContextJob job;
  pthread_t th{};
  if (rc == 0) rc = pthread_create(&th, &attr, &context_thread_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(th, nullptr);
  if (!job.result || !*job.result) {
    fatal("failed to create the generated application context" +
          (job.result ? ": " + job.result->error() : std::string()));
  }
  return std::move(*job.result).value();
}

// Renderer settings chosen for the least memory that still paints the page.
void choose_renderer_settings() {
  ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
}

}  // namespace

AutostartEntry autostart_entry_for_this_program() {
  AutostartEntry e;
  e.app_name = "Quelmar VPN";
  e.file_stem = "quelmar-vpn-desktop";
  // Run from an AppImage, the executable lies in a mount that is gone after
  // exit: the entry names the AppImage then, and otherwise the executable.
  const addons::ProgramFile self = addons::this_program_file();
  e.executable = self.path.empty() ? "quelmar-vpn-desktop" : self.path;
  for (const char* a : kAutostartArgs) e.arguments.emplace_back(a);
  return e;
}

MainWindowAction main_window_action(MainWindowChange change, bool tray_shown_by_host, bool hidden_by_close) {
  if (change == MainWindowChange::CloseRequested)
    return tray_shown_by_host ? MainWindowAction::Hide : MainWindowAction::Minimize;
  if (!tray_shown_by_host && hidden_by_close) return MainWindowAction::ShowMinimized;
  return MainWindowAction::Nothing;
}

void apply_main_window_change(App& app, MainWindowChange change) {
  Window* w = app.shell().window(kMainWindowLabel);
  if (!w) return;
  const bool tray_shown = app.tray() && app.tray()->ui().shown_by_host();
  // Shown again meanwhile (the tray's Open): no longer hidden by a close.
  const bool hidden_by_close = app.main_hidden_by_close_ && !w->visible();
  switch (main_window_action(change, tray_shown, hidden_by_close)) {
    case MainWindowAction::Hide:
      w->hide();
      app.main_hidden_by_close_ = true;
      break;
    case MainWindowAction::Minimize:
      w->minimize();
      break;
    case MainWindowAction::ShowMinimized:
      w->show_minimized();
      app.main_hidden_by_close_ = false;
      break;
    case MainWindowAction::Nothing:
      break;
  }
}

void handle_main_window_event(App& app, WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested) return;
  // Closing never ends the program: the tunnel, the engine and the page keep
  // running.
  event.prevent_close = true;
  apply_main_window_change(app, MainWindowChange::CloseRequested);
}

Status setup_application(App& app) {
  engine::EngineParts parts;
  parts.runtime = app.runtime_.get();
  parts.sink = app.sink_.get();
  if (app.opts_.engine_config) {
    parts.config = *app.opts_.engine_config;
  } else {
    // The installed program's resources lie beside its executable.
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    parts.config = program_engine_config(ec ? std::filesystem::path() : exe);
  }
  parts.network = app.opts_.network;
  parts.killswitch = app.opts_.killswitch;
  app.engine_ = engine::Engine::create(std::move(parts));
  app.env_ = CommandEnv{app.engine_, app.runtime_.get()};
  auto tray = setup_tray(app.shell(), app.opts_.tray_libraries);
  if (!tray) return Err(tray.error());
  app.tray_ = std::move(tray).value();
  app.sink_->set_tray(app.tray_.get());
  app.tray_->update_tray_ui(engine::VpnStatus::Disconnected);
  engine::spawn_network_health_watcher(app.engine_);

  if (app.shell().window(kMainWindowLabel)) {
    app.shell().on_window_event(kMainWindowLabel,
                                [&app](WindowEvent& e) { handle_main_window_event(app, e); });
    app.tray_->ui().set_host_handler(
        [&app] { apply_main_window_change(app, MainWindowChange::TrayHostChanged); });
  }

  bool registered = false;
  if (auto* a = dynamic_cast<AutostartAddon*>(app.addons().find("autostart"))) {
    auto r = autostart_is_enabled(a->entry());
    registered = r && r.value();
  }
  std::fputs(registered ? "registered for autostart? true\n" : "registered for autostart? false\n",
             stdout);
  std::fflush(stdout);
  return ok_status();
}

int run_desktop(DesktopOptions opts) {
  // 1. PATH first, while this is the only thread: setenv is not thread-safe.
  (void)repair_path_from_login_shell();
  choose_renderer_settings();

  App app;
  app.opts_ = std::move(opts);

  // 2. The builder: the runtime and the add-ons, in their fixed order.
  app.runtime_ = std::make_unique<Runtime>();
  app.resources_ = std::make_unique<ResourceTable>();
  app.addons_ = std::make_unique<AddonRegistry>();
  register_program_addons(*app.addons_, *app.runtime_, *app.resources_, autostart_entry_for_this_program());

  // 4. The application context, on its own thread.
  app.ctx_ = std::make_unique<AppContext>(create_context_on_thread());

  // 5. The event loop and its windows.
  if (!gtk_init_check(nullptr, nullptr)) {
    fatal("error while running the application: cannot open the display");
  }
  app.shell_ = std::make_unique<Shell>(*app.ctx_, *app.resources_, app.opts_.shell);
  app.sink_ = std::make_unique<PageEventSink>(*app.shell_, app.opts_.event_tap);
  // 3. The command handler: the program's own commands, then the add-ons'.
  app.shell_->add_command_handler(
      [&app](CommandCall& call) { return dispatch_command(app.env_, call); });
  app.shell_->add_command_handler([&app](CommandCall& call) { return app.addons_->route(call); });
  app.addons_->start(*app.shell_);
  for (const auto& w : app.ctx_->windows) {
    if (Window* win = app.shell_->create_window(w)) app.addons_->attach(*win);
  }

  Status st = setup_application(app);
  if (!st) fatal("Failed to setup app: error encountered during setup hook: " + st.error());
  if (app.opts_.after_setup) app.opts_.after_setup(app);

  gtk_main();
  return 0;
}

}  // namespace qvpn::desktop
