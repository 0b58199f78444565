/*
 * Holds the shell's URI and text helpers and the window plumbing. The constructor registers the
 * custom scheme on the default web context. create_window builds a GTK window around a web view
 * with the bridge handler and injected scripts. Events go from emit through the main queue into
 * each listening window's pending array, which flush_events hands to the page after every drained
 * batch. Committing a new document clears a window's listeners and pending events and closes what
 * it owned.
 */
#include "desktop/shell/shell.hpp"

#include <gio/gio.h>

#include <utility>

#include "desktop/shell/gobject_ref.hpp"
#include "desktop/shell/shell_text.hpp"

namespace qvpn::desktop {

using nlohmann::json;
using nlohmann::ordered_json;
using shell_detail::app_origin;
using shell_detail::dump_for_page;
using shell_detail::starts_with;


// The character after the origin must end it: with origin O, O and O + "/index.html" match, but O
// + "x.example" does not, though it shares the prefix.
bool is_app_uri(std::string_view uri) {
  const std::string origin = app_origin();
  if (!starts_with(uri, origin)) return false;
  if (uri.size() == origin.size()) return true;
  char c = uri[origin.size()];
  return c == '/' || c == '?' || c == '#';
}

bool is_web_address(std::string_view uri) {
  return starts_with(uri, "http://") || starts_with(uri, "https://");
}

NavigationVerdict navigation_verdict(std::string_view uri) {
  if (is_app_uri(uri)) return NavigationVerdict::Allow;
  // Frames without a document of their own inherit the origin of their parent.
  if (uri == "about:blank" || uri == "about:srcdoc") return NavigationVerdict::Allow;
  return NavigationVerdict::Refuse;
}

// With own_page true, ("vpn_connect", "extra") gives: command vpn_connect not allowed on window
// "extra"; with own_page false the label is left out.
std::string refusal_text(std::string_view command, std::string_view label, bool own_page) {
  std::string t = "command " + std::string(command) + " not allowed";
  if (!own_page) return t + " for a page of another origin";
  return t + " on window \"" + std::string(label) + "\"";
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

// ---- Window ----

std::string Window::uri() const {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

void Window::show() { gtk_widget_show_all(GTK_WIDGET(window_)); gtk_window_present(window_); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void Window::minimize() { gtk_window_iconify(window_); }
void Window::show_minimized() {
  // Iconified before it is mapped: it is mapped with the iconic initial state.
  gtk_window_iconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
}
bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

// ---- Shell ----

Shell::Shell(const AppContext& ctx, ResourceTable& resources, ShellOptions opts)
    : ctx_(ctx), opts_(std::move(opts)), frame_token_(new_frame_token()), resources_(resources) {
  // A caller-supplied opener replaces this default, which hands the address to GIO's default
  // handler.
  if (!opts_.open_external) {
    opts_.open_external = [](const std::string& uri) {
      // Asynchronous: the browser is started without holding up the main loop.
      g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
    };
  }
  // Events posted by emit collect in each window's pending array during a batch and reach the page
  // in one script call.
  queue_.set_after_batch([this] { flush_events(); });

  WebKitWebContext* wc = webkit_web_context_get_default();
  // Views from create_window name no web context, so they use this default one and its scheme.
  webkit_web_context_register_uri_scheme(wc, std::string(kAppScheme).c_str(),
                                         &Shell::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wc);
  const std::string scheme(kAppScheme);
  // A secure context (notifications, clipboard) whose module scripts may load.
  webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(wc, TRUE);
    g_signal_connect(wc, "automation-started", G_CALLBACK(&Shell::on_automation_started), this);
  }

  // gdk_pixbuf_new_from_data wraps ctx_.icon.rgba without copying and with no destroy function, so
  // those pixels must stay valid while GTK keeps the default icon; the stride is width * 4 for
  // 8-bit RGBA.
  if (ctx_.icon.rgba) {
    auto pix = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        ctx_.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon.width, ctx_.icon.height,
        ctx_.icon.width * 4, nullptr, nullptr));
    if (pix) gtk_window_set_default_icon(pix.get());
  }
}

Shell::~Shell() = default;

Window* Shell::create_window(const WindowConfig& cfg) {
  // A label already in use returns null and builds nothing, so window(label) always finds at most
  // one window.
  if (window(cfg.label)) return nullptr;
  auto w = std::unique_ptr<Window>(new Window());
  w->shell_ = this;
  w->label_ = cfg.label;

  w->window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(w->window_, cfg.title.c_str());
  gtk_window_set_default_size(w->window_, cfg.width, cfg.height);
  gtk_window_set_resizable(w->window_, cfg.resizable);

  w->content_ = webkit_user_content_manager_new();
  const std::string handler(kBridgeHandler);
  // The handler name is the signal detail, so only messages posted to that handler reach
  // on_script_message, with the Window as user data.
  g_signal_connect(w->content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&Shell::on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content_,
                                                                         handler.c_str(), nullptr);
  {
    // Injected into the top frame only: subframes never get this script, so their calls carry no
    // token.
    const std::string source = main_frame_script(frame_token_);
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                                      nullptr);
    webkit_user_content_manager_add_script(w->content_, script);
    webkit_user_script_unref(script);
  }
  for (const std::string& source : opts_.page_scripts) {
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(w->content_, script);
    webkit_user_script_unref(script);
  }
  // A view answers an automation session only if it was made for one.
  w->view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", w->content_,
                                          "is-controlled-by-automation", opts_.automation ? TRUE : FALSE,
                                          nullptr));
  g_object_unref(w->content_);  // the view holds it now

  WebKitSettings* s = webkit_web_view_get_settings(w->view_);
  webkit_settings_set_enable_developer_extras(s, cfg.devtools);
  // window.open reaches decide-policy, which never opens a window of ours.
  webkit_settings_set_javascript_can_open_windows_automatically(s, TRUE);

  // A size request sets the minimum, so even a resizable window does not shrink below the
  // configured size.
  gtk_widget_set_size_request(GTK_WIDGET(w->view_), cfg.width, cfg.height);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));

  // The Window pointer stays valid as user data because windows_ holds unique_ptrs, which do not
  // move the Windows when the vector grows.
  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), w.get());
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), w.get());
  g_signal_connect(w->view_, "create", G_CALLBACK(&Shell::on_create), w.get());
  g_signal_connect(w->view_, "script-dialog", G_CALLBACK(&Shell::on_script_dialog), this);
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(&Shell::on_delete_event), w.get());

  std::string url = cfg.url;
  // "index.html" becomes the origin + "/index.html" and "/about" the origin + "/about"; an own URI
  // loads as given.
  if (!is_app_uri(url)) url = app_origin() + (starts_with(url, "/") ? "" : "/") + url;
  webkit_web_view_load_uri(w->view_, url.c_str());
  gtk_widget_show_all(GTK_WIDGET(w->window_));

  windows_.push_back(std::move(w));
  return windows_.back().get();
}

Window* Shell::window(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label_ == label) return w.get();
  }
  return nullptr;
}

void Shell::on_window_event(std::string_view label, WindowEventHandler h) {
  if (Window* w = window(label)) w->event_handlers_.push_back(std::move(h));
}

void Shell::emit(std::string event, json payload) {
  // The fan-out runs on the main thread, so windows_ and listeners_ are read only there; a window
  // with no listener for the event gets nothing.
  queue_.post([this, event = std::move(event), payload = std::move(payload)]() mutable {
    for (auto& w : windows_) {
      if (w->listeners_.count(event) == 0) continue;
      w->pending_.push_back(json::array({event, payload}));
    }
  });
}

void Shell::flush_events() {
  for (auto& w : windows_) {
    if (w->pending_.empty()) continue;
    // Emptied before the origin check, so events gathered while a foreign page is shown are
    // dropped, not delivered to a later own page.
    json batch = std::exchange(w->pending_, json::array());
    if (!w->page_is_own()) continue;
    std::string script = "window.__QVPN_BRIDGE__&&window.__QVPN_BRIDGE__.dispatch(" +
                         dump_for_page(batch) + ")";
    webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer win) {
  // Committed is where the new document replaces the old one; earlier stages may still be refused
  // or fail.
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the listeners, undelivered events and open readers of the
  // old one are gone (its resource ids mean nothing to the new page).
  auto* w = static_cast<Window*>(win);
  w->listeners_.clear();
  w->pending_ = json::array();
  // Only entries whose owner equals this label close; for a non-empty label, those added with an
  // empty owner outlive the reload.
  w->shell_->resources_.close_owned_by(w->label_);
}

gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer win) {
  auto* w = static_cast<Window*>(win);
  WindowEvent e{WindowEvent::Kind::CloseRequested, false};
  // Every handler sees the same event, so any one setting prevent_close keeps the window; TRUE
  // stops GTK's default destroy.
  for (auto& h : w->event_handlers_) h(e);
  return e.prevent_close ? TRUE : FALSE;
}

}  // namespace qvpn::desktop
