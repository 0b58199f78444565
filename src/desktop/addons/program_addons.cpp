#include "desktop/addons/program_addons.hpp"

#include <memory>

#include "desktop/addons/fs_addon.hpp"
#include "desktop/addons/notify.hpp"
#include "desktop/addons/process_addon.hpp"
#include "desktop/addons/store_addon.hpp"
#include "desktop/addons/updater_addon.hpp"

namespace qvpn::desktop {

void register_program_addons(AddonRegistry& registry, Runtime& runtime, ResourceTable& resources,
                             AutostartEntry autostart) {
  registry.add(std::make_unique<AutostartAddon>(std::move(autostart), &runtime));
  registry.add(std::make_unique<NotificationAddon>());
  registry.add(std::make_unique<FsAddon>(&runtime, resources));
  registry.add(std::make_unique<ProcessAddon>());
  registry.add(std::make_unique<StoreAddon>(&runtime, resources));
  // The endpoint and the key come from the application configuration when
  // the shell starts the add-ons.
  registry.add(std::make_unique<UpdaterAddon>(&runtime, resources, default_updater_settings()));
}

}  // namespace qvpn::desktop
