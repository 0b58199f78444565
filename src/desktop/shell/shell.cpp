#include "desktop/shell/shell.hpp"

#include <gio/gio.h>
#include <sys/random.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "desktop/shell/app_info.hpp"
#include "desktop/shell/gobject_ref.hpp"
#include "desktop/shell/grant.hpp"

namespace qvpn::desktop {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

template <class J>
std::string dump_for_page(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

// A reply that the page waits for. Its references are released on the main
// thread only, whichever thread drops the last copy.
struct NativeReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  MainQueue* queue;
  ~NativeReply() {
    auto* r = reply;
    auto* c = js;
    queue->post([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

}  // namespace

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

std::string refusal_text(std::string_view command, std::string_view label, bool own_page) {
  std::string t = "command " + std::string(command) + " not allowed";
  if (!own_page) return t + " for a page of another origin";
  return t + " on window \"" + std::string(label) + "\"";
}

std::string unknown_command_text(std::string_view command) {
  return "command " + std::string(command) + " not found";
}

std::string new_frame_token() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    // Without the kernel's random bytes no call could be told from a frame's.
    if (n <= 0) g_error("cannot read random bytes for the bridge: %s", g_strerror(errno));
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  for (unsigned char c : raw) {
    t += hex[c >> 4];
    t += hex[c & 15];
  }
  return t;
}

std::string main_frame_script(std::string_view token) {
  // The token lives in this closure only: no frame's script can read it. A
  // script of the page may wrap the handler's postMessage again (test pages
  // do); its calls still pass through this one. The handler's script object
  // is held by the window: one nobody holds is collected and made anew
  // without the replacement.
  return "(() => {\n"
         "  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
         std::string(kBridgeHandler) +
         ";\n"
         "  if (!h || window !== window.top || location.protocol !== \"" + std::string(kAppScheme) +
         ":\" || location.host !== \"" + std::string(kAppHost) + "\") return;\n"
         "  const post = h.postMessage.bind(h);\n"
         "  const frame = \"" + std::string(token) +
         "\";\n"
         "  Object.defineProperty(h, \"postMessage\", {\n"
         "    value: (m) => post(m !== null && typeof m === \"object\" ? { ...m, frame } : m),\n"
         "    writable: true, configurable: false, enumerable: false });\n"
         "  Object.defineProperty(window, Symbol(), { value: h });\n"
         "})();\n";
}

// ---- Window ----

std::string Window::uri() const {
  const char* u = webkit_web_view_get_uri(view_);
  return u ? u : "";
}

void Window::show() { gtk_widget_show_all(GTK_WIDGET(window_)); gtk_window_present(window_); }
void Window::hide() { gtk_widget_hide(GTK_WIDGET(window_)); }
void Window::minimize() { gtk_window_iconify(window_); }
bool Window::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

// ---- Shell ----

Shell::Shell(const AppContext& ctx, ResourceTable& resources, ShellOptions opts)
    : ctx_(ctx), opts_(std::move(opts)), frame_token_(new_frame_token()), resources_(resources) {
  if (!opts_.open_external) {
    opts_.open_external = [](const std::string& uri) {
      // Asynchronous: the browser is started without holding up the main loop.
      g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
    };
  }
  queue_.set_after_batch([this] { flush_events(); });

  WebKitWebContext* wc = webkit_web_context_get_default();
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

  if (ctx_.icon.rgba) {
    auto pix = GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
        ctx_.icon.rgba, GDK_COLORSPACE_RGB, TRUE, 8, ctx_.icon.width, ctx_.icon.height,
        ctx_.icon.width * 4, nullptr, nullptr));
    if (pix) gtk_window_set_default_icon(pix.get());
  }
}

Shell::~Shell() = default;

Window* Shell::create_window(const WindowConfig& cfg) {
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
  g_signal_connect(w->content_, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(&Shell::on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(w->content_,
                                                                         handler.c_str(), nullptr);
  {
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

  gtk_widget_set_size_request(GTK_WIDGET(w->view_), cfg.width, cfg.height);
  gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));

  g_signal_connect(w->view_, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), w.get());
  g_signal_connect(w->view_, "load-changed", G_CALLBACK(&Shell::on_load_changed), w.get());
  g_signal_connect(w->view_, "create", G_CALLBACK(&Shell::on_create), w.get());
  g_signal_connect(w->view_, "script-dialog", G_CALLBACK(&Shell::on_script_dialog), this);
  g_signal_connect(w->window_, "delete-event", G_CALLBACK(&Shell::on_delete_event), w.get());

  std::string url = cfg.url;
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
    json batch = std::exchange(w->pending_, json::array());
    if (!w->page_is_own()) continue;
    std::string script = "window.__QVPN_BRIDGE__&&window.__QVPN_BRIDGE__.dispatch(" +
                         dump_for_page(batch) + ")";
    webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
}

// ---- the custom scheme ----

void Shell::on_scheme_request(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<Shell*>(self)->serve(req);
}

void Shell::serve(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  if (!uri || !is_app_uri(uri) || !ctx_.assets) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  auto served = ctx_.assets->serve(normalize_request_path(raw_path ? raw_path : "/"));
  if (!served) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  const gsize size = served->bytes.size();
  auto* heap = new std::string(std::move(served->bytes));
  GBytes* bytes = g_bytes_new_with_free_func(heap->data(), size,
                                             [](gpointer p) { delete static_cast<std::string*>(p); },
                                             heap);
  auto stream = GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);
  auto resp = GRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(resp.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp.get(), served->mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(h, "Content-Type", served->mime.c_str());
  soup_message_headers_replace(h, "Cache-Control", "no-cache");
  soup_message_headers_replace(h, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(resp.get(), h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp.get());
}

// ---- navigation ----

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer win) {
  auto* w = static_cast<Window*>(win);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* u = webkit_uri_request_get_uri(request);
  std::string uri = u ? u : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // The program has one window: web addresses go to the user's browser.
    if (is_web_address(uri)) w->shell_->opts_.open_external(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  const auto& extra = w->shell_->opts_.extra_navigation_allowed;
  if (navigation_verdict(uri) == NavigationVerdict::Allow || (extra && extra(uri))) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* Shell::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer win) {
  // window.open comes here without a new-window decision: same rule, no window.
  auto* w = static_cast<Window*>(win);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* u = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (u && is_web_address(u)) w->shell_->opts_.open_external(u);
  return nullptr;
}

namespace {

// WebKit's own dialog for the page's alert and confirm (kept: an automation
// session can answer only that one) is laid out for its text's natural width:
// a long word such as a file path in an error text makes it wider than this
// narrow, fixed window, and the height it gives the message is the height at
// that width, so the wrapped message is cut off at the sides and at the
// bottom. Once the dialog exists, its title may shorten to the view's width
// and its message area grows to the wrapped text (up to most of the view; a
// longer one still scrolls). Its title names the page's address ("JavaScript
// - qvpn://app/index.html"); the user reads the program's name there instead.
struct DialogFit {
  int max_message_height;
  const char* title;
};

void fit_into_view(GtkWidget* widget, gpointer data) {
  const auto* fit = static_cast<const DialogFit*>(data);
  if (GTK_IS_LABEL(widget) && gtk_label_get_ellipsize(GTK_LABEL(widget)) != PANGO_ELLIPSIZE_NONE) {
    gtk_label_set_text(GTK_LABEL(widget), fit->title);
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
    GtkWidget* parent = gtk_widget_get_parent(widget);
    if (GTK_IS_BOX(parent))
      gtk_container_child_set(GTK_CONTAINER(parent), widget, "expand", TRUE, "fill", TRUE, nullptr);
  }
  if (GTK_IS_SCROLLED_WINDOW(widget)) {
    int width = 0, height = 0;
    gtk_widget_get_size_request(widget, &width, &height);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
    int minimum = 0, natural = 0;
    if (child && width > 0) gtk_widget_get_preferred_height_for_width(child, width, &minimum, &natural);
    const int wanted = std::min(natural, fit->max_message_height);
    if (wanted > height) {
      gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(widget), wanted);
      gtk_widget_set_size_request(widget, width, wanted);
    }
  }
  if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), fit_into_view, data);
}

struct PendingDialog {
  GRef<WebKitWebView> view;
  std::string title;
};

gboolean fit_dialog_into_view(gpointer data) {
  const auto* d = static_cast<const PendingDialog*>(data);
  GtkWidget* view = GTK_WIDGET(d->view.get());
  DialogFit fit{gtk_widget_get_allocated_height(view) * 3 / 5, d->title.c_str()};
  gtk_container_forall(GTK_CONTAINER(view), fit_into_view, &fit);
  return G_SOURCE_REMOVE;
}

}  // namespace

gboolean Shell::on_script_dialog(WebKitWebView* view, WebKitScriptDialog*, gpointer self) {
  // Runs before WebKit makes its dialog; the fit follows once it is there.
  auto* d = new PendingDialog{GRef<WebKitWebView>::retain(view), static_cast<Shell*>(self)->ctx_.product_name};
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, fit_dialog_into_view, d,
                  [](gpointer p) { delete static_cast<PendingDialog*>(p); });
  return FALSE;
}

void Shell::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "quelmar-vpn-desktop");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(&Shell::on_automation_view), self);
}

WebKitWebView* Shell::on_automation_view(WebKitAutomationSession*, gpointer self) {
  // The session drives the window the user sees; the program opens no other.
  auto* shell = static_cast<Shell*>(self);
  return shell->windows_.empty() ? nullptr : shell->windows_.front()->view_;
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent ev, gpointer win) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  // A new document: the listeners, undelivered events and open readers of the
  // old one are gone (its resource ids mean nothing to the new page).
  auto* w = static_cast<Window*>(win);
  w->listeners_.clear();
  w->pending_ = json::array();
  w->shell_->resources_.close_owned_by(w->label_);
}

gboolean Shell::on_delete_event(GtkWidget*, GdkEvent*, gpointer win) {
  auto* w = static_cast<Window*>(win);
  WindowEvent e{WindowEvent::Kind::CloseRequested, false};
  for (auto& h : w->event_handlers_) h(e);
  return e.prevent_close ? TRUE : FALSE;
}

// ---- the bridge ----

Responder Shell::bridge_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
  std::shared_ptr<NativeReply> native(new NativeReply{
      webkit_script_message_reply_ref(reply), GRef<JSCContext>::retain(js).release(), &queue_});
  return Responder([this, native](Answer a) {
    ordered_json env = a.ok ? ordered_json{{"ok", true}, {"value", std::move(a.value)}}
                            : ordered_json{{"ok", false}, {"error", std::move(a.error)}};
    queue_.post([this, native, text = dump_for_page(env)] {
      // Events posted before this answer reach the page before it.
      flush_events();
      GRef<JSCValue> v = GRef<JSCValue>::adopt(jsc_value_new_string(native->js, text.c_str()));
      webkit_script_message_reply_return_value(native->reply, v.get());
    });
  });
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer win) {
  auto* w = static_cast<Window*>(win);
  Shell* self = w->shell_;
  Responder r = self->bridge_responder(reply, jsc_value_get_context(value));
  GStr text(jsc_value_to_json(value, 0));
  json msg = text ? json::parse(text.get(), nullptr, false) : json();
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    r.reject("malformed command call");
    return TRUE;
  }
  json args = msg.value("args", json::object());
  if (!args.is_object()) args = json::object();
  auto frame = msg.find("frame");
  const bool main_frame = frame != msg.end() && frame->is_string() && *frame == self->frame_token_;
  self->handle_call(*w, msg["cmd"].get<std::string>(), std::move(args), std::move(r), main_frame);
  return TRUE;
}

void Shell::handle_call(Window& w, std::string name, json args, Responder r, bool main_frame) {
  ++calls_;
  // A frame inside the page (a srcdoc or sandboxed one, or one of another
  // origin) is not the page: it calls nothing, not even the program's own
  // commands, which need no grant.
  const bool own = main_frame && w.page_is_own();
  // The main window's own page learns that a name does not exist; everyone
  // else only that it may not call it.
  if (own && w.label_ == kMainWindowLabel && !command_known(ctx_.grant, name)) {
    r.reject(unknown_command_text(name));
    return;
  }
  if (!command_permitted(ctx_.grant, name, w.label_, own)) {
    r.reject(refusal_text(name, w.label_, own));
    return;
  }
  CommandCall call{std::move(name), std::move(args), w.label_, std::move(r)};
  if (handle_builtin(w, call)) return;
  for (auto& h : handlers_) {
    if (h(call)) return;
  }
  call.responder.reject(unknown_command_text(call.name));
}

bool Shell::handle_builtin(Window& w, CommandCall& call) {
  if (answer_app_family(ctx_, call)) return true;
  if (call.name == "resources.close") {
    answer_resources_close(resources_, call);
    return true;
  }
  if (call.name == "event.listen") {
    auto ev = call.args.find("event");
    if (ev == call.args.end() || !ev->is_string()) {
      call.responder.reject("invalid args `event` for command `event.listen`: missing or not a string");
      return true;
    }
    const std::uint64_t id = next_listener_++;
    w.listeners_.emplace(ev->get<std::string>(), id);
    call.responder.resolve(id);
    return true;
  }
  if (call.name == "event.unlisten") {
    auto ev = call.args.find("event");
    auto id = call.args.find("id");
    if (ev != call.args.end() && ev->is_string() && id != call.args.end() &&
        id->is_number_unsigned()) {
      auto range = w.listeners_.equal_range(ev->get<std::string>());
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id->get<std::uint64_t>()) {
          w.listeners_.erase(it);
          break;
        }
      }
    }
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace qvpn::desktop
