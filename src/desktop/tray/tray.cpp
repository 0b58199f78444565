#include "desktop/tray/tray.hpp"

#include <dlfcn.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>

#include "desktop/shell/grant.hpp"
#include "desktop/addons/process_addon.hpp"
#include "desktop/shell/shell.hpp"
#include "engine/profile.hpp"

extern const unsigned char qvpn_tray_icon_not_connected_png[];
extern const std::size_t qvpn_tray_icon_not_connected_png_size;
extern const unsigned char qvpn_tray_icon_connected_png[];
extern const std::size_t qvpn_tray_icon_connected_png_size;

namespace qvpn::desktop {

namespace {

constexpr int kTrayIconSize = 24;
constexpr const char* kItemIdKey = "qvpn-tray-item-id";

// Values of the indicator library's enumerations.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

using engine::VpnStatus;

}  // namespace

TrayLook tray_look_for(VpnStatus status) {
  TrayLook look;
  const bool idle = status == VpnStatus::Disconnected;
  look.connect = idle;
  look.reconnect = idle;  // Reconnect follows Connect: it starts a connection too
  look.disconnect = !idle;
  look.icon = status == VpnStatus::Connected ? TrayIcon::Connected : TrayIcon::NotConnected;
  return look;
}

std::string_view tray_icon_png(TrayIcon icon) {
  if (icon == TrayIcon::Connected) {
    return {reinterpret_cast<const char*>(qvpn_tray_icon_connected_png),
            qvpn_tray_icon_connected_png_size};
  }
  return {reinterpret_cast<const char*>(qvpn_tray_icon_not_connected_png),
          qvpn_tray_icon_not_connected_png_size};
}

const char* tray_icon_name(TrayIcon icon) {
  // Two names: tray hosts reload a picture only when its name changes.
  return icon == TrayIcon::Connected ? "quelmar-vpn-tray-connected"
                                     : "quelmar-vpn-tray-not-connected";
}

bool decode_tray_icon(std::string_view png) {
  GError* err = nullptr;
  auto loader = GRef<GdkPixbufLoader>::adopt(gdk_pixbuf_loader_new_with_type("png", &err));
  if (!loader) {
    g_clear_error(&err);
    return false;
  }
  bool ok = gdk_pixbuf_loader_write(loader.get(), reinterpret_cast<const guchar*>(png.data()),
                                    png.size(), &err);
  g_clear_error(&err);
  // A loader must be closed in every case; a truncated picture fails here.
  ok = gdk_pixbuf_loader_close(loader.get(), &err) && ok;
  g_clear_error(&err);
  if (!ok) return false;
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  return pb && gdk_pixbuf_get_width(pb) == kTrayIconSize &&
         gdk_pixbuf_get_height(pb) == kTrayIconSize && gdk_pixbuf_get_has_alpha(pb);
}

std::filesystem::path tray_temp_dir() {
  return engine::private_dir_path() / std::string(kTrayIconDirName);
}

std::vector<std::string> default_tray_libraries() {
  return {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
          "libappindicator3.so"};
}

// ---- Tray ----

Tray::Tray(std::unique_ptr<TrayUi> ui, TrayEnv env)
    : ui_(std::move(ui)), env_(std::move(env)), main_thread_(std::this_thread::get_id()) {}

void Tray::update_tray_ui(VpnStatus status) {
  if (std::this_thread::get_id() == main_thread_) {
    update_tray_ui_inner(status);
    return;
  }
  // Never run here: GTK is not thread-safe. When the main loop no longer takes
  // work, the refresh is simply lost, which is harmless at exit.
  if (env_.post_to_main) {
    env_.post_to_main([this, status] { update_tray_ui_inner(status); });
  }
}

void Tray::update_tray_ui_inner(VpnStatus status) {
  const TrayLook look = tray_look_for(status);
  ui_->set_item_enabled(TrayItem::Connect, look.connect);
  ui_->set_item_enabled(TrayItem::Reconnect, look.reconnect);
  ui_->set_item_enabled(TrayItem::Disconnect, look.disconnect);
  if (!ui_->has_icon()) return;
  // The directory may have been removed meanwhile: make it again before the
  // picture is written into it.
  (void)engine::ensure_private_subdir(kTrayIconDirName);
  ui_->set_icon_dir(tray_temp_dir());
  ui_->set_icon(look.icon);
}

void Tray::handle_tray_menu_event(std::string_view id) {
  auto emit = [this](const char* event) {
    if (env_.emit) env_.emit(event);
  };
  if (id == "open") {
    if (env_.show_main) env_.show_main();
    emit("tray-open");
  } else if (id == "connect") {
    update_tray_ui(VpnStatus::Connecting);
    emit("tray-connect");
  } else if (id == "reconnect") {
    update_tray_ui(VpnStatus::Connecting);
    emit("tray-reconnect");
  } else if (id == "disconnect") {
    update_tray_ui(VpnStatus::Disconnected);
    emit("tray-disconnect");
  } else if (id == "quit") {
    // No VPN operation: the tunnel and the kill switch stay as they are.
    emit("tray-quit");
    if (env_.exit) env_.exit(0);
  }
}

// ---- the indicator library, loaded at run time ----

struct GtkTrayUi::Library {
  using NewFn = GObject* (*)(const char* id, const char* icon_name, int category);
  using SetStatusFn = void (*)(GObject* self, int status);
  using SetMenuFn = void (*)(GObject* self, GtkMenu* menu);
  using SetIconFullFn = void (*)(GObject* self, const char* icon_name, const char* icon_desc);

  void* handle = nullptr;
  std::string name;
  NewFn create = nullptr;
  SetStatusFn set_status = nullptr;
  SetMenuFn set_menu = nullptr;
  SetIconFullFn set_icon_full = nullptr;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    // Loaded with RTLD_NODELETE: its GObject types stay registered after this.
    if (handle) ::dlclose(handle);
  }

  template <class F>
  bool bind(F& fn, const char* symbol) {
    fn = reinterpret_cast<F>(::dlsym(handle, symbol));
    return fn != nullptr;
  }

  static std::unique_ptr<Library> load(const std::vector<std::string>& names) {
    for (const auto& n : names) {
      auto lib = std::make_unique<Library>();
      lib->handle = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
      if (!lib->handle) continue;
      lib->name = n;
      if (lib->bind(lib->create, "app_indicator_new") &&
          lib->bind(lib->set_status, "app_indicator_set_status") &&
          lib->bind(lib->set_menu, "app_indicator_set_menu") &&
          lib->bind(lib->set_icon_full, "app_indicator_set_icon_full")) {
        return lib;
      }
    }
    return nullptr;
  }
};

// ---- GtkTrayUi ----

namespace {
// Open and Quit follow no status.
bool item_enabled_in(const TrayLook& look, TrayItem item) {
  switch (item) {
    case TrayItem::Connect: return look.connect;
    case TrayItem::Reconnect: return look.reconnect;
    case TrayItem::Disconnect: return look.disconnect;
    default: return true;
  }
}
}  // namespace

Result<std::unique_ptr<GtkTrayUi>> GtkTrayUi::create(std::vector<std::string> libraries) {
  if (libraries.empty()) libraries = default_tray_libraries();
  std::unique_ptr<GtkTrayUi> ui(new GtkTrayUi());

  // 1. The five items, each with its id, label and enablement: the engine's
  // first status is Disconnected, so the menu starts in that status's look.
  const TrayLook start = tray_look_for(VpnStatus::Disconnected);
  for (const auto& spec : kTrayMenu) {
    GtkWidget* w = gtk_menu_item_new_with_label(spec.label);
    if (!w) return Err(std::string("failed to create the tray menu item ") + spec.id);
    auto item = GRef<GtkMenuItem>::adopt(GTK_MENU_ITEM(g_object_ref_sink(w)));
    gtk_widget_set_sensitive(w, item_enabled_in(start, spec.item));
    g_object_set_data(G_OBJECT(w), kItemIdKey, const_cast<char*>(spec.id));
    g_signal_connect(w, "activate", G_CALLBACK(&GtkTrayUi::on_activate), ui.get());
    gtk_widget_show(w);
    switch (spec.item) {
      case TrayItem::Connect: ui->handles_.connect_item = item; break;
      case TrayItem::Reconnect: ui->handles_.reconnect_item = item; break;
      case TrayItem::Disconnect: ui->handles_.disconnect_item = item; break;
      default: break;
    }
    ui->items_.push_back(std::move(item));
  }

  // 2. The menu, in table order.
  GtkWidget* m = gtk_menu_new();
  if (!m) return Err("failed to create the tray menu");
  ui->menu_ = GRef<GtkMenu>::adopt(GTK_MENU(g_object_ref_sink(m)));
  for (const auto& item : ui->items_) gtk_menu_shell_append(GTK_MENU_SHELL(m), GTK_WIDGET(item.get()));

  // 3. The start picture must decode.
  if (!decode_tray_icon(tray_icon_png(TrayIcon::NotConnected)))
    return Err("failed to decode the tray icon");

  // 4. Its directory; a failure shows up when the picture is written.
  (void)engine::ensure_private_subdir(kTrayIconDirName);

  // 5. The icon itself, when a tray library is there.
  ui->lib_ = Library::load(libraries);
  if (!ui->lib_) {
    std::string tried;
    for (const auto& n : libraries) tried += (tried.empty() ? "" : ", ") + n;
    ui->say_once("tray: no tray library could be loaded (tried " + tried +
                 "); running without a tray icon");
    return ui;
  }
  const std::string start_icon =
      (tray_temp_dir() / (std::string(tray_icon_name(TrayIcon::NotConnected)) + ".png")).string();
  ui->indicator_ = ui->lib_->create(kTrayIconId, start_icon.c_str(), kCategoryApplicationStatus);
  if (!ui->indicator_) return Err("failed to create the tray icon");
  ui->set_icon_dir(tray_temp_dir());
  ui->set_icon(TrayIcon::NotConnected);
  ui->lib_->set_menu(ui->indicator_, ui->menu_.get());
  ui->lib_->set_status(ui->indicator_, kStatusActive);
  ui->check_host();
  return ui;
}

GtkTrayUi::~GtkTrayUi() {
  if (cancel_) g_cancellable_cancel(cancel_.get());
  for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
  for (const auto& item : items_) g_signal_handlers_disconnect_by_data(item.get(), this);
  if (indicator_) g_object_unref(indicator_);
}

void GtkTrayUi::on_activate(GtkMenuItem* item, gpointer self) {
  auto* ui = static_cast<GtkTrayUi*>(self);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && ui->on_menu_) ui->on_menu_(id);
}

GtkMenuItem* GtkTrayUi::item(TrayItem which) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (kTrayMenu[i].item == which) return items_[i].get();
  }
  return nullptr;
}

void GtkTrayUi::set_item_enabled(TrayItem which, bool enabled) {
  GtkMenuItem* it = nullptr;
  switch (which) {
    case TrayItem::Connect: it = handles_.connect_item.get(); break;
    case TrayItem::Reconnect: it = handles_.reconnect_item.get(); break;
    case TrayItem::Disconnect: it = handles_.disconnect_item.get(); break;
    default: it = item(which); break;
  }
  if (it) gtk_widget_set_sensitive(GTK_WIDGET(it), enabled);
}

bool GtkTrayUi::has_icon() const { return indicator_ != nullptr; }

std::string GtkTrayUi::library() const { return lib_ ? lib_->name : std::string(); }

// The directory is not handed to the library as an icon theme path: when no
// tray host runs, the library's stand-in icon then reads past the end of the
// theme's search path and crashes. Each picture goes by its full path instead,
// which tray hosts accept as an icon name.
void GtkTrayUi::set_icon_dir(const std::filesystem::path& dir) { icon_dir_ = dir; }

void GtkTrayUi::set_icon(TrayIcon icon) {
  const std::string_view png = tray_icon_png(icon);
  if (!decode_tray_icon(png)) return;
  if (!indicator_) return;
  const std::string name = tray_icon_name(icon);
  // The tray host reads the picture from its file.
  Status st = engine::write_private_subdir_file(kTrayIconDirName, name + ".png", png);
  if (!st && !write_failed_) {
    write_failed_ = true;
    std::fprintf(stderr, "tray: cannot write the tray icon picture: %s\n", st.error().c_str());
    std::fflush(stderr);
  }
  const std::string file = (icon_dir_ / (name + ".png")).string();
  lib_->set_icon_full(indicator_, file.c_str(), "");
  icon_shown_ = name;
}

void GtkTrayUi::say_once(const std::string& line) {
  if (said_) return;
  said_ = true;
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// Whether a tray host shows this program's icon: asked asynchronously, so
// that start-up neither waits for the bus nor fails without a host, and asked
// again whenever the watcher, its hosts or its items come or go, so that the
// main window is never left hidden where no tray can bring it back. A host
// alone is not enough: a watcher may refuse the icon or drop it, and only the
// icon registered with it is shown.
void GtkTrayUi::check_host() {
  cancel_ = GRef<GCancellable>::adopt(g_cancellable_new());
  g_bus_get(G_BUS_TYPE_SESSION, cancel_.get(), &GtkTrayUi::on_bus, this);
}

void GtkTrayUi::on_bus(GObject*, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_finish(res, &err);
  if (!bus) {
    const bool cancelled = g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_clear_error(&err);
    if (!cancelled) {
      static_cast<GtkTrayUi*>(self)->say_once(
          "tray: no tray host is running (no session bus); the tray icon is not shown");
    }
    return;
  }
  auto* ui = static_cast<GtkTrayUi*>(self);
  ui->bus_ = GRef<GDBusConnection>::adopt(bus);
  ui->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
      "org.kde.StatusNotifierWatcher", G_DBUS_SIGNAL_FLAGS_NONE, &GtkTrayUi::on_host_change, ui, nullptr));
  for (const char* member : {"StatusNotifierHostRegistered", "StatusNotifierHostUnregistered",
                             "StatusNotifierItemRegistered", "StatusNotifierItemUnregistered"}) {
    ui->subscriptions_.push_back(g_dbus_connection_signal_subscribe(
        bus, "org.kde.StatusNotifierWatcher", "org.kde.StatusNotifierWatcher", member, "/StatusNotifierWatcher",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &GtkTrayUi::on_host_change, ui, nullptr));
  }
  ui->ask_host();
}

void GtkTrayUi::ask_host() {
  g_dbus_connection_call(bus_.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                         "org.freedesktop.DBus.Properties", "GetAll",
                         g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(a{sv})"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, cancel_.get(), &GtkTrayUi::on_host_reply, this);
}

void GtkTrayUi::on_host_change(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                               gpointer self) {
  static_cast<GtkTrayUi*>(self)->ask_host();
}

bool tray_item_is_ours(std::string_view entry, std::string_view unique_name) {
  // Watchers list an item as its bus name, or as its bus name followed by
  // its object path; the indicator registers from this process's connection.
  if (unique_name.empty() || entry.substr(0, unique_name.size()) != unique_name) return false;
  return entry.size() == unique_name.size() || entry[unique_name.size()] == '/';
}

void GtkTrayUi::on_host_reply(GObject* src, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (!v && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(err);
    return;  // the tray is gone
  }
  g_clear_error(&err);
  auto* ui = static_cast<GtkTrayUi*>(self);
  bool host = false;
  bool ours = false;
  if (v) {
    GVariant* props = g_variant_get_child_value(v, 0);
    gboolean b = FALSE;
    host = g_variant_lookup(props, "IsStatusNotifierHostRegistered", "b", &b) && b;
    const char* unique = g_dbus_connection_get_unique_name(ui->bus_.get());
    GVariantIter* items = nullptr;
    if (unique && g_variant_lookup(props, "RegisteredStatusNotifierItems", "as", &items)) {
      const char* entry = nullptr;
      while (g_variant_iter_next(items, "&s", &entry)) ours = ours || tray_item_is_ours(entry, unique);
      g_variant_iter_free(items);
    }
    g_variant_unref(props);
    g_variant_unref(v);
  }
  ui->host_ = host;
  ui->registered_ = ours;
  const bool first = !ui->answered_;
  ui->answered_ = true;
  if (!host && first) {
    ui->say_once(
        "tray: no tray host is running (no StatusNotifier host on the session bus); "
        "the tray icon is not shown");
  }
  if (ui->on_host_) ui->on_host_();
}

// ---- wiring to the shell ----

void show_main(Shell& shell) {
  Window* w = shell.window(kMainWindowLabel);
  if (!w) return;
  // Shows the window and raises it with the input focus; its size, place and
  // contents stay as they were.
  w->show();
}

TrayEnv tray_env_for(Shell& shell) {
  TrayEnv env;
  env.show_main = [&shell] { show_main(shell); };
  env.emit = [&shell](const std::string& event) { shell.emit(event, nullptr); };
  env.exit = [](int code) {
    // After the work already queued for the main thread (the event just
    // emitted among it), without waiting for the page. Nothing is torn down:
    // a running tunnel and the kill switch stay as they are.
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer p) -> gboolean { flush_and_exit(GPOINTER_TO_INT(p)); },
        GINT_TO_POINTER(code), nullptr);
  };
  env.post_to_main = [&shell](std::function<void()> fn) { shell.queue().post(std::move(fn)); };
  return env;
}

Result<std::unique_ptr<Tray>> setup_tray(Shell& shell, std::vector<std::string> libraries) {
  auto ui = GtkTrayUi::create(std::move(libraries));
  if (!ui) return Err(ui.error());
  GtkTrayUi* raw = ui.value().get();
  auto tray = std::make_unique<Tray>(std::move(ui).value(), tray_env_for(shell));
  Tray* t = tray.get();
  raw->set_menu_handler([t](const char* id) { t->handle_tray_menu_event(id); });
  return tray;
}

}  // namespace qvpn::desktop
