// The application configuration compiled into the program, and the context
// built from it once at start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/semver.hpp"
#include "desktop/shell/assets.hpp"
#include "desktop/shell/grant.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

struct PackageInfo {
  std::string name;
  addons::SemVer version;  // the configuration's one "version", parsed
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the application's own page
  std::string title;
  int width = 800;
  int height = 600;
  bool resizable = true;
  bool devtools = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct WindowIcon {
  const unsigned char* rgba = nullptr;  // width * height * 4 bytes, straight alpha
  int width = 0;
  int height = 0;
};

struct AppContext {
  std::string product_name;
  // The running version and the application identifier: this is their one
  // source (the updater compares against the version, the store and file
  // add-ons name their folders by the identifier).
  std::string version;
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string frontend_dist;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  UpdaterConfig updater;
  CommandGrant grant;
  const AssetTable* assets = nullptr;
  WindowIcon icon;
};

// Builds the context from the compiled-in configuration: reads no file, no
// environment and nothing from the network.
Result<AppContext> create_app_context();
// The same from a given configuration text (tests).
Result<AppContext> app_context_from_json(std::string_view json_text);

}  // namespace qvpn::desktop
