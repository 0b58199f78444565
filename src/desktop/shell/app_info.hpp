// The shell's application family: what a page may learn about the program it
// runs in (name, version, identifier, package type, the shell's version).
#pragma once

#include <string>
#include <string_view>

#include "desktop/shell/app_config.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

struct CommandCall;

// The version of this shell: its page bridge, commands and events.
inline constexpr std::string_view kShellVersion = "1.0.0";

// The three letters the packaging step wrote into the executable, as they
// stand there now.
std::string package_type_stamp();
// The package type a stamp names: "rpm" for "RPM", "deb" for "DEB".
Result<std::string> package_type_for_stamp(std::string_view stamp);

// Answers "app.name", "app.version", "app.identifier", "app.package_type" and
// "app.shell_version"; false (the call untouched) for any other command.
bool answer_app_family(const AppContext& ctx, CommandCall& call);

}  // namespace qvpn::desktop
