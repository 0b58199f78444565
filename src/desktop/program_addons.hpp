// The six add-ons of the program, registered in their fixed order: start at
// login, notifications, file-system access, process control, the key-value
// store and the updater.
#pragma once

#include "desktop/addons.hpp"
#include "desktop/autostart.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::desktop {

void register_program_addons(AddonRegistry& registry, Runtime& runtime, AutostartEntry autostart);

}  // namespace qvpn::desktop
