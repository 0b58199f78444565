// Desktop notifications: the page's notification calls and the standard page
// Notification interface both end up as one Notify call to
// org.freedesktop.Notifications on the session bus.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "desktop/addons/addons.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

inline constexpr const char* kNotificationAppName = "Quelmar VPN";

// Sends notifications over GDBus without ever waiting on the bus: the bus
// connection and the call are asynchronous and `done` runs later on the
// thread-default main context of the caller (the GTK main thread).
class DesktopNotifier {
 public:
  using Done = std::function<void(Result<std::uint32_t>)>;  // the server's notification id
  explicit DesktopNotifier(std::string app_name = kNotificationAppName) : app_name_(std::move(app_name)) {}
  void notify(std::string title, std::string body, Done done) const;
  const std::string& app_name() const { return app_name_; }

 private:
  std::string app_name_;
};

// The "notification" family. The desktop asks nobody for permission to show
// a notification, so every permission query answers "granted"; the page's own
// Notification permission is granted to the application's pages and refused
// to any other origin.
class NotificationAddon final : public Addon {
 public:
  std::string_view family() const override { return "notification"; }
  bool handle(std::string_view op, CommandCall& call) override;
  void start(Shell& shell) override;
  void attach(Window& window) override;
  const DesktopNotifier& notifier() const { return notifier_; }

 private:
  DesktopNotifier notifier_;
};

}  // namespace qvpn::desktop
