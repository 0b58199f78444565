// The application shell: GTK windows with a WebKitGTK web view each, the
// custom URI scheme that serves the embedded assets, the page-to-native
// command bridge and the events pushed to the pages.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/app_config.hpp"
#include "desktop/shell/main_queue.hpp"
#include "desktop/shell/resources.hpp"
#include "desktop/shell/responder.hpp"

namespace qvpn::desktop {

// The application's own pages live at qvpn://app/.
inline constexpr std::string_view kAppScheme = "qvpn";
inline constexpr std::string_view kAppHost = "app";
// The name of the script-message handler the page posts its calls to.
inline constexpr std::string_view kBridgeHandler = "qvpn";

// True for a URI of the application's own origin (scheme and host, exactly).
bool is_app_uri(std::string_view uri);
// What a navigation of a page may do.
enum class NavigationVerdict { Allow, Refuse };
NavigationVerdict navigation_verdict(std::string_view uri);
bool is_web_address(std::string_view uri);  // http:// or https://

struct CommandCall {
  std::string name;
  nlohmann::json args;  // always an object
  std::string window_label;
  Responder responder;
};

// Returns whether it took the call (and then owns its responder).
using CommandHandler = std::function<bool(CommandCall&)>;

struct WindowEvent {
  enum class Kind { CloseRequested, Other };
  Kind kind = Kind::Other;
  bool prevent_close = false;
};
using WindowEventHandler = std::function<void(WindowEvent&)>;

struct ShellOptions {
  // Opens an http or https address in the user's default browser.
  std::function<void(const std::string&)> open_external;
  // Navigation targets allowed besides the application's own pages. Empty in
  // the program; only the test host sets it, to show a page of another origin.
  std::function<bool(std::string_view)> extra_navigation_allowed;
  // Scripts run at the start of every top-level document of every window,
  // before the page's own. Empty in the program; only the test hosts set it,
  // to reach the page they drive.
  std::vector<std::string> page_scripts;
  // Lets a WebDriver session drive the main window (WebKit's automation,
  // reached through its remote inspector). False in the program; only the
  // end-to-end test build of the program sets it.
  bool automation = false;
};

class Shell;

class Window {
 public:
  const std::string& label() const { return label_; }
  GtkWindow* gtk_window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  std::string uri() const;
  bool page_is_own() const { return is_app_uri(uri()); }
  // Shows the window, un-minimised, and gives it the input focus.
  void show();
  void hide();
  void minimize();
  // Maps a hidden window minimised, without the input focus: it is in the
  // desktop's window list again.
  void show_minimized();
  bool visible() const;

 private:
  friend class Shell;
  Window() = default;
  Shell* shell_ = nullptr;
  std::string label_;
  GtkWindow* window_ = nullptr;  // owned by GTK (toplevel)
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;  // owned by the view
  std::multimap<std::string, std::uint64_t> listeners_;  // event -> listener id
  nlohmann::json pending_ = nlohmann::json::array();     // events for the next flush
  std::vector<WindowEventHandler> event_handlers_;
};

class Shell {
 public:
  // Main thread, after gtk_init. Registers the scheme on the default web context.
  // resources: the program's one table of what pages hold open; it outlives the shell.
  Shell(const AppContext& ctx, ResourceTable& resources, ShellOptions opts = {});
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  ~Shell();

  const AppContext& context() const { return ctx_; }
  MainQueue& queue() { return queue_; }
  // What pages hold open between calls; "resources.close" closes one.
  ResourceTable& resources() { return resources_; }

  // Handlers are tried in the order added; a call none takes is unknown.
  void add_command_handler(CommandHandler h) { handlers_.push_back(std::move(h)); }

  // Main thread.
  Window* create_window(const WindowConfig& cfg);
  Window* window(std::string_view label);
  void on_window_event(std::string_view label, WindowEventHandler h);

  // Any thread: one event with its payload to every own page that listens to it.
  void emit(std::string event, nlohmann::json payload);

  // Main thread: a call as the bridge receives it (used by the bridge and by
  // tests). main_frame: whether it came from the window's main frame; a call
  // from any other frame is refused like one from a page of another origin.
  void handle_call(Window& w, std::string name, nlohmann::json args, Responder r, bool main_frame = true);

  std::uint64_t calls_handled() const { return calls_; }

 private:
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                   gpointer window);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer window);
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer window);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog*, gpointer);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession*, gpointer self);
  static WebKitWebView* on_automation_view(WebKitAutomationSession*, gpointer self);

  void serve(WebKitURISchemeRequest* req);
  bool handle_builtin(Window& w, CommandCall& call);
  void flush_events();
  Responder bridge_responder(WebKitScriptMessageReply* reply, JSCContext* js);

  const AppContext& ctx_;
  ShellOptions opts_;
  // Known only to the script the shell puts into each window's main frame,
  // which adds it to every call from there: the bridge itself is offered to
  // every frame and does not say which one called.
  std::string frame_token_;
  MainQueue queue_;
  ResourceTable& resources_;
  std::vector<CommandHandler> handlers_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::uint64_t next_listener_ = 1;
  std::uint64_t calls_ = 0;
};

// The script run first in every window's main frame: it makes the bridge of
// that frame add the token to each call.
std::string main_frame_script(std::string_view token);
// A fresh unguessable token (hex of 16 random bytes).
std::string new_frame_token();

// The text a page's call is refused with.
std::string refusal_text(std::string_view command, std::string_view label, bool own_page);
std::string unknown_command_text(std::string_view command);

}  // namespace qvpn::desktop
