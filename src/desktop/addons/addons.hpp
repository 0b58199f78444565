// Add-ons of the shell: each answers the commands of its own family
// ("autostart.enable", ...). The registry keeps them in registration order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

class Addon {
 public:
  virtual ~Addon() = default;
  // The family of its commands: "autostart" answers "autostart.<op>".
  virtual std::string_view family() const = 0;
  // Takes the call (op is the part after the dot) or declines it.
  virtual bool handle(std::string_view op, CommandCall& call) = 0;
  // Main thread, once, when the shell exists (before any window).
  virtual void start(Shell&) {}
  // Main thread, for every window the shell creates.
  virtual void attach(Window&) {}
};

class AddonRegistry {
 public:
  void add(std::unique_ptr<Addon> a) { addons_.push_back(std::move(a)); }
  Addon* find(std::string_view family) const;
  // The families in registration order.
  std::vector<std::string> families() const;
  // A command handler for the shell that routes "<family>.<op>".
  bool route(CommandCall& call) const;
  void start(Shell& shell) const;
  void attach(Window& window) const;

 private:
  std::vector<std::unique_ptr<Addon>> addons_;
};

}  // namespace qvpn::desktop
