// The six add-ons of the program, registered in their fixed order: start at
// login, notifications, file-system access, process control, the key-value
// store and the updater. What they hold open for the page goes into
// `resources`, the table the shell closes ids in.
#pragma once

#include "desktop/addons/addons.hpp"
#include "desktop/addons/autostart.hpp"
#include "desktop/shell/resources.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

void register_program_addons(AddonRegistry& registry, Runtime& runtime, ResourceTable& resources,
                             AutostartEntry autostart);

}  // namespace qvpn::desktop
