// The updater add-on: asks the configured endpoint for the update manifest
// over HTTPS, offers a newer release, downloads it, checks its minisign
// signature against the configured public key and puts it in place of the
// running AppImage. The page restarts the program afterwards through the
// process add-on. Nothing of this runs on the GTK main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "blocks/env.hpp"
#include "blocks/updater.hpp"
#include "desktop/addons/addons.hpp"
#include "desktop/shell/resources.hpp"
#include "platform/http.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

struct UpdaterSettings {
  // Empty ones are taken from the application configuration when the shell
  // starts the add-on: it is their one source (tests set their own).
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string current_version;
  std::string platform{addons::current_platform_key()};
  bool release_build = addons::is_release_build();
  HttpOptions manifest_http;  // tests add their own root certificate here
  HttpOptions download_http;
  std::optional<addons::ProgramFile> program;  // empty: this process's file at each use
};

// The default download limits: an AppImage is large and may come slowly.
UpdaterSettings default_updater_settings();

// The settings with their empty endpoints, key and running version taken
// from the application context.
UpdaterSettings updater_settings_for(const AppContext& ctx, UpdaterSettings s);

class UpdaterAddon final : public Addon {
 public:
  // resources: the program's table, which holds the offers the page may
  // download and install by their ids.
  UpdaterAddon(Runtime* runtime, ResourceTable& resources, UpdaterSettings settings);
  std::string_view family() const override { return "updater"; }
  bool handle(std::string_view op, CommandCall& call) override;
  // The endpoints and key of the application configuration.
  void start(Shell& shell) override;

  struct State;

 private:
  Runtime* runtime_;
  std::shared_ptr<State> state_;
};

}  // namespace qvpn::desktop
