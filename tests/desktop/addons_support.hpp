// Shared by the add-on tests of the desktop program: a call with a recorded
// answer, and a wait for it that keeps a GLib main context turning (D-Bus
// answers arrive through it).
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace qvpn::desktop::test {

// Holds the single answer a test call gets; the responder built by make_call writes it under m, so
// answered() and the final read in wait_answer take the same lock.
struct Recorded {
  std::mutex m;
  std::optional<Answer> answer;
  bool answered() {
    std::lock_guard g(m);
    return answer.has_value();
  }
};

// Builds a call under its full command name, marked as coming from "main", whose responder stores
// the answer in rec. The lambda holds its own shared_ptr, so the record lives as long as the
// responder does, and a later answer would overwrite an earlier one.
inline CommandCall make_call(std::string name, nlohmann::json args, std::shared_ptr<Recorded> rec) {
  return CommandCall{std::move(name), std::move(args), "main", Responder([rec](Answer a) {
                       std::lock_guard g(rec->m);
                       rec->answer = std::move(a);
                     })};
}

// Iterates the default main context until answered or the time is up.
inline std::optional<Answer> wait_answer(const std::shared_ptr<Recorded>& rec,
                                         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The deadline is fixed once. Each pass dispatches pending work of the default main context
  // without blocking, then sleeps 1 ms so the loop does not spin. The result is read after the
  // loop, so an answer from the last pass still counts; on timeout it is empty.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!rec->answered() && std::chrono::steady_clock::now() < until) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  std::lock_guard g(rec->m);
  return rec->answer;
}

// Success is rendered as the value's JSON text, so a string comes back quoted (ok "granted");
// failure is the bare error text.
inline std::string text_of(const Answer& a) { return a.ok ? a.value.dump() : a.error; }

// The one interface the test service serves: Notify takes app name, id to replace, icon, summary,
// body, actions, hints and timeout, and answers an id. on_call unpacks its arguments in exactly
// this order.
inline constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// One Notify call as recorded; the summary is kept as title.
struct Received {
  std::string app_name, title, body;
};

// A notification service on a connection of its own, so the program's calls
// really travel through the bus daemon.
class TestNotificationServer {
 public:
  // Opens a connection of its own to the session bus address, as a bus client, rather than sharing
  // the process's bus connection. Failures are put into error instead of thrown, and the object is
  // then left without a registration or without the name.
  TestNotificationServer() {
    GError* err = nullptr;
    // GStr frees the address string when the constructor ends.
    GStr addr(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err));
    conn_ = g_dbus_connection_new_for_address_sync(
        addr.get(), static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn_) {
      error = std::string("no session bus: ") + (err ? err->message : "");
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Static so the vtable outlives the constructor while the registration lasts; only method
    // calls are handled.
    static const GDBusInterfaceVTable vtable = {&TestNotificationServer::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // Claims the well-known name synchronously, with a 5 s timeout, so the service is reachable
    // once the constructor returns.
    GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                              G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    guint32 reply = 0;
    if (r) {
      g_variant_get(r, "(u)", &reply);
      g_variant_unref(r);
    }
    // Any reply but 1 counts as not owning the name, including the 0 left when the call itself
    // failed.
    if (reply != 1u) error = "could not own org.freedesktop.Notifications";
  }
  ~TestNotificationServer() {
    if (conn_) {
      // Closing the connection drops the name from the bus before the object is released.
      g_dbus_connection_close_sync(conn_, nullptr, nullptr);
      g_object_unref(conn_);
    }
  }
  std::vector<Received> received;
  std::string error;  // empty when the service runs

 private:
  struct GStr {
    explicit GStr(gchar* p) : p_(p) {}
    ~GStr() { g_free(p_); }
    const gchar* get() const { return p_; }
    gchar* p_;
  };
  // GLib dispatches this on the main context that was thread-default at registration, so in these
  // tests it fires while wait_answer iterates the default context.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
    auto* s = static_cast<TestNotificationServer*>(self);
    // Reports only the body capability.
    if (std::string(method) == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
      return;
    }
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    gint32 timeout = 0;
    GVariantIter* actions = nullptr;
    GVariantIter* hints = nullptr;
    // The &s formats borrow strings from params, so they are copied into received before
    // returning. The iterators for the actions and hints parts are allocated by g_variant_get and
    // must be freed.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                  &timeout);
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    s->received.push_back({app, summary, body});
    // The id returned is the count of notifications so far: 1 for the first, 2 for the second.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", static_cast<guint32>(s->received.size())));
  }
  GDBusConnection* conn_ = nullptr;
};

}  // namespace qvpn::desktop::test
