// The environment variables the add-ons read, gathered once by the caller so
// that the functions themselves stay pure of getenv and tests can inject them.
#pragma once

#include <optional>
#include <string>

namespace qvpn::addons {

struct Env {
  std::optional<std::string> home;            // HOME
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME
  std::optional<std::string> appimage;        // APPIMAGE, set by the AppImage runtime

  // The real process environment (unset variables stay empty optionals).
  static Env from_process();
};

}  // namespace qvpn::addons
