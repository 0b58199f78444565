/*
 * Sends desktop notifications as asynchronous GDBus calls. notify packs the texts into a heap
 * NotifyJob and hands it to g_bus_get; on_bus builds the Notify parameters and passes the job on
 * to on_notify_reply, which reports the server's id or the error through the job's done callback.
 * Each callback adopts the job into a unique_ptr, so the job is freed exactly once, whichever step
 * ends the chain. The WebKit handlers send the page's own Notification interface to the same
 * notifier and grant notification permission only to the application's own pages, while the
 * add-on's commands answer every permission query as granted.
 */
#include "desktop/addons/notify.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "desktop/shell/shell.hpp"

namespace qvpn::desktop {

using nlohmann::json;

namespace {

constexpr int kNotifyTimeoutMs = 10000;  // the bus call, not the notice's display time

struct NotifyJob {
  std::string app_name, title, body;
  DesktopNotifier::Done done;
};

// Copies the GError's message, or the fallback when there is no error or no message, and then
// frees the error, so callers must not touch err afterwards.
std::string take_error(GError* err, const char* fallback) {
  std::string m = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return m;
}

// Completion of the Notify call. The job is owned from here, so it and its done callback are
// destroyed on return whether or not a reply arrived.
void on_notify_reply(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<NotifyJob> job(static_cast<NotifyJob*>(p));
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (!reply) {
    job->done(Err("Desktop notification failed: " + take_error(err, "no answer")));
    return;
  }
  guint32 id = 0;
  // The reply type was requested as (u), so a successful reply holds exactly one uint32: the
  // server's notification id.
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  job->done(std::uint32_t{id});
}

void on_bus(GObject*, GAsyncResult* res, gpointer p) {
  std::unique_ptr<NotifyJob> job(static_cast<NotifyJob*>(p));
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (!bus) {
    job->done(Err("Desktop notification failed: no session bus: " + take_error(err, "unknown error")));
    return;
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string("quelmar-vpn"));
  // Parameters in Notify order: the application name, replaces-id 0 (a new notice), an empty icon
  // name, the summary, the body, no actions (a null array), the hints, and an expire timeout of -1
  // (the server's default).
  GVariant* params = g_variant_new("(susssasa{sv}i)", job->app_name.c_str(), 0u, "", job->title.c_str(),
                                   job->body.c_str(), nullptr, &hints, -1);
  // Ownership moves to on_notify_reply; releasing it here keeps the unique_ptr from freeing the
  // job when on_bus returns.
  NotifyJob* raw = job.release();
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
                         G_DBUS_CALL_FLAGS_NONE, kNotifyTimeoutMs, nullptr, &on_notify_reply, raw);
  // Drops the reference that g_bus_get_finish returned, once the call has been issued.
  g_object_unref(bus);
}

// Bus texts must be UTF-8; a page can hand us anything.
std::string bus_text(const std::string& s) {
  // Valid text is returned as is. Otherwise g_utf8_make_valid replaces the invalid byte sequences,
  // and the copy is taken before the GLib buffer is freed.
  if (g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)) return s;
  gchar* fixed = g_utf8_make_valid(s.data(), static_cast<gssize>(s.size()));
  std::string out = fixed;
  g_free(fixed);
  return out;
}

Result<std::pair<std::string, std::string>> title_and_body(const json& args) {
  // Accepts {title, body} or {options: {title, body}}.
  const json& o = args.contains("options") && args["options"].is_object() ? args["options"] : args;
  auto t = o.find("title");
  if (t == o.end() || !t->is_string()) {
    return Err("invalid args `title` for command `notification.notify`: missing or not a string");
  }
  std::string body;
  auto b = o.find("body");
  // A missing or null body becomes the empty string; only a body that is present and not a string
  // is an error.
  if (b != o.end() && !b->is_null()) {
    if (!b->is_string()) return Err("invalid args `body` for command `notification.notify`: not a string");
    body = b->get<std::string>();
  }
  return std::pair<std::string, std::string>{t->get<std::string>(), std::move(body)};
}

gboolean on_show_notification(WebKitWebView*, WebKitNotification* n, gpointer self) {
  auto* w = static_cast<Window*>(self);
  // Handled either way: WebKit's own fallback would name another application.
  if (!w->page_is_own()) return TRUE;
  const char* title = webkit_notification_get_title(n);
  const char* body = webkit_notification_get_body(n);
  // Uses a fresh notifier with the default application name; the empty callback discards both the
  // id and any error.
  DesktopNotifier().notify(title ? title : "", body ? body : "", [](Result<std::uint32_t>) {});
  return TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* req, gpointer self) {
  if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(req)) return FALSE;  // the default: refused
  auto* w = static_cast<Window*>(self);
  if (w->page_is_own()) {
    webkit_permission_request_allow(req);
  } else {
    webkit_permission_request_deny(req);
  }
  return TRUE;
}

void on_initialize_permissions(WebKitWebContext* wc, gpointer) {
  // The application's own pages start with the permission granted, so the
  // page's Notification.permission reads "granted" without a request.
  const std::string uri = std::string(kAppScheme) + "://" + std::string(kAppHost) + "/";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri.c_str());
  GList* allowed = g_list_append(nullptr, origin);
  // The origin goes in the allowed list, and the disallowed list is left null.
  webkit_web_context_initialize_notification_permissions(wc, allowed, nullptr);
  // g_list_free frees only the list cells; the origin is released by its own unref on the next
  // line.
  g_list_free(allowed);
  webkit_security_origin_unref(origin);
}

}  // namespace

void DesktopNotifier::notify(std::string title, std::string body, Done done) const {
  // The texts are made valid UTF-8 here, on the caller's thread, before the job passes to the bus
  // callbacks; the job stays on the heap until one of them frees it.
  auto* job = new NotifyJob{app_name_, bus_text(title), bus_text(body), std::move(done)};
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, &on_bus, job);
}

void NotificationAddon::start(Shell&) {
  g_signal_connect(webkit_web_context_get_default(), "initialize-notification-permissions",
                   G_CALLBACK(&on_initialize_permissions), nullptr);
}

void NotificationAddon::attach(Window& window) {
  // The handlers receive the Window by address and cast it back on each signal to ask page_is_own.
  g_signal_connect(window.view(), "show-notification", G_CALLBACK(&on_show_notification), &window);
  g_signal_connect(window.view(), "permission-request", G_CALLBACK(&on_permission_request), &window);
}

bool NotificationAddon::handle(std::string_view op, CommandCall& call) {
  if (op == "is_permission_granted") {
    call.responder.resolve(true);
  } else if (op == "request_permission" || op == "permission_state") {
    call.responder.resolve("granted");
  } else if (op == "check_permissions") {
    call.responder.resolve(nlohmann::ordered_json{{"display", "granted"}});
  } else if (op == "notify" || op == "show") {
    auto tb = title_and_body(call.args);
    if (!tb) {
      call.responder.reject(tb.error());
      return true;
    }
    // The responder moves into a shared pointer so that the copyable std::function can hold it
    // until the bus answers. Success resolves null, not the notification id.
    auto r = std::make_shared<Responder>(std::move(call.responder));
    notifier_.notify(std::move(tb->first), std::move(tb->second), [r](Result<std::uint32_t> res) {
      if (res) r->resolve(nullptr); else r->reject(res.error());
    });
  } else {
    // Scheduling, channels, actions and the lists of shown notices belong to
    // mobile platforms; the desktop service offers none of them.
    call.responder.reject("notification." + std::string(op) + " is not available on this desktop");
  }
  // Every op of this family is claimed, including unknown ones, which are rejected above instead
  // of being left to another add-on.
  return true;
}

}  // namespace qvpn::desktop
