// The tray icon and its five-item menu. The icon lives in the desktop's
// StatusNotifier tray through libayatana-appindicator, loaded at run time, so
// the program also starts (without an icon) where that library is missing.
// Three menu items follow the engine's status; clicks become page events.
#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/shell/gobject_ref.hpp"
#include "engine/status.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

class Shell;

// The identifier the desktop's tray service knows the icon by.
inline constexpr const char* kTrayIconId = "quelmar-vpn-tray";
// The subdirectory of the private directory that holds the icon pictures.
inline constexpr std::string_view kTrayIconDirName = "tray-icon";

enum class TrayItem { Open, Connect, Reconnect, Disconnect, Quit };

struct TrayItemSpec {
  TrayItem item;
  const char* id;
  const char* label;
};

// The menu, in its order.
inline constexpr TrayItemSpec kTrayMenu[] = {
    {TrayItem::Open, "open", "Open Quelmar VPN"},
    {TrayItem::Connect, "connect", "Connect"},
    {TrayItem::Reconnect, "reconnect", "Reconnect"},
    {TrayItem::Disconnect, "disconnect", "Disconnect"},
    {TrayItem::Quit, "quit", "Quit"},
};

enum class TrayIcon { NotConnected, Connected };

// What the tray shows for one status.
struct TrayLook {
  bool connect = false;
  bool reconnect = false;
  bool disconnect = false;
  TrayIcon icon = TrayIcon::NotConnected;
  friend bool operator==(const TrayLook&, const TrayLook&) = default;
};
TrayLook tray_look_for(engine::VpnStatus status);

// The embedded 24x24 RGBA PNG of an icon.
std::string_view tray_icon_png(TrayIcon icon);
// The icon's name in the icon directory (its file is the name plus ".png").
const char* tray_icon_name(TrayIcon icon);
// Decodes the PNG bytes; true when they make a picture.
bool decode_tray_icon(std::string_view png);

// TMPDIR (else /tmp) / "quelmar-vpn-desktop" / "tray-icon". Only computes it.
std::filesystem::path tray_temp_dir();

// The libraries tried, in order, when none are given.
std::vector<std::string> default_tray_libraries();

// The shell's tray as the refresh and the handlers see it. The real one is a
// GTK menu with an indicator icon; tests put a recorder in its place.
class TrayUi {
 public:
  virtual ~TrayUi() = default;
  // Errors are ignored by every caller; these report nothing.
  virtual void set_item_enabled(TrayItem item, bool enabled) = 0;
  // Whether the tray icon exists (false when no tray library could be loaded).
  virtual bool has_icon() const = 0;
  virtual void set_icon_dir(const std::filesystem::path& dir) = 0;
  // Decodes the icon's picture and shows it; a picture that does not decode
  // leaves the icon as it was.
  virtual void set_icon(TrayIcon icon) = 0;
  // Whether a tray host shows the icon now, so that its menu can bring the
  // window back: a host is registered with the tray's watcher and so is this
  // program's own icon. False while that is not known yet.
  virtual bool shown_by_host() const { return false; }
  // Called on the main thread whenever the tray's watcher has answered
  // whether a host shows the tray, first and after every change of its hosts
  // and items.
  virtual void set_host_handler(std::function<void()> h) { (void)h; }
};

// What the tray needs from the application.
struct TrayEnv {
  std::function<void()> show_main;
  // Emits the event with a null payload to every listener; failures are ignored.
  std::function<void(const std::string&)> emit;
  // Ends the application with the exit code (does not return in the program).
  std::function<void(int)> exit;
  // Runs the work on the main thread after everything posted before it. Work
  // that cannot be posted any more is dropped.
  std::function<void(std::function<void()>)> post_to_main;
};

class Tray {
 public:
  // Main thread: that thread is the one refreshes run on.
  Tray(std::unique_ptr<TrayUi> ui, TrayEnv env);
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Any thread, also under the engine's lock: never waits and never fails. On
  // the main thread the refresh is applied at once, elsewhere it is queued.
  void update_tray_ui(engine::VpnStatus status);
  // Main thread.
  void update_tray_ui_inner(engine::VpnStatus status);
  // Menu clicks are all the tray reports: the indicator protocol hands clicks
  // on the icon itself to the tray host, which opens the menu, so the window
  // comes back through the item Open.
  void handle_tray_menu_event(std::string_view id);

  TrayUi& ui() { return *ui_; }

 private:
  std::unique_ptr<TrayUi> ui_;
  TrayEnv env_;
  std::thread::id main_thread_;
};

// The three items whose enablement follows the status.
struct TrayHandles {
  GRef<GtkMenuItem> connect_item;
  GRef<GtkMenuItem> reconnect_item;
  GRef<GtkMenuItem> disconnect_item;
};

// The real tray: the GTK menu and, when a tray library loads, the indicator.
class GtkTrayUi final : public TrayUi {
 public:
  // Main thread, after gtk_init. libraries: tried in order (empty: the usual).
  static Result<std::unique_ptr<GtkTrayUi>> create(std::vector<std::string> libraries);
  ~GtkTrayUi() override;

  void set_item_enabled(TrayItem item, bool enabled) override;
  bool has_icon() const override;
  void set_icon_dir(const std::filesystem::path& dir) override;
  void set_icon(TrayIcon icon) override;
  bool shown_by_host() const override { return indicator_ != nullptr && host_ && registered_; }
  void set_host_handler(std::function<void()> h) override { on_host_ = std::move(h); }

  // Called with the item's id for every click on a menu item.
  void set_menu_handler(std::function<void(const char* id)> h) { on_menu_ = std::move(h); }

  // For tests and diagnostics: the menu and its items, the icon shown last.
  GtkMenu* menu() const { return menu_.get(); }
  GtkMenuItem* item(TrayItem item) const;
  std::string icon_shown() const { return icon_shown_; }
  // The tray library loaded ("" without one); whether the watcher answered.
  std::string library() const;
  bool watcher_answered() const { return answered_; }

  struct Library;

 private:
  GtkTrayUi() = default;
  static void on_activate(GtkMenuItem* item, gpointer self);
  void check_host();
  static void on_bus(GObject*, GAsyncResult* res, gpointer self);
  static void on_host_reply(GObject* src, GAsyncResult* res, gpointer self);
  static void on_host_change(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
                             gpointer self);
  void ask_host();
  void say_once(const std::string& line);

  std::vector<GRef<GtkMenuItem>> items_;  // in menu order
  TrayHandles handles_;
  GRef<GtkMenu> menu_;
  std::unique_ptr<Library> lib_;
  GObject* indicator_ = nullptr;  // owned
  GRef<GCancellable> cancel_;
  GRef<GDBusConnection> bus_;
  std::vector<guint> subscriptions_;  // on bus_
  bool host_ = false;        // the last answer of the tray's watcher: a host is registered
  bool registered_ = false;  // and this program's icon is among its items
  bool answered_ = false;    // a first answer came
  std::function<void(const char*)> on_menu_;
  std::function<void()> on_host_;
  std::string icon_shown_;
  std::filesystem::path icon_dir_ = tray_temp_dir();
  bool said_ = false;
  bool write_failed_ = false;
};

// Whether an entry of the watcher's RegisteredStatusNotifierItems is an item
// of the connection with that unique bus name.
bool tray_item_is_ours(std::string_view entry, std::string_view unique_name);

// Shows the window "main" and gives it the input focus; nothing without it.
void show_main(Shell& shell);

// The application's side of the tray, wired to the shell.
TrayEnv tray_env_for(Shell& shell);

// Main thread, once, from the setup step: builds the menu and the icon.
Result<std::unique_ptr<Tray>> setup_tray(Shell& shell, std::vector<std::string> libraries = {});

}  // namespace qvpn::desktop
