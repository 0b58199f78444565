#include "desktop/shell/app_info.hpp"

#include "desktop/shell/shell.hpp"

// Its own section, so that the packaging step can rewrite the three letters in
// the finished executable.
extern "C" {
[[gnu::used, gnu::section(".qvpn_package_type")]] const char qvpn_package_type_stamp[4] =
    QVPN_PACKAGE_TYPE_STAMP;
}

namespace qvpn::desktop {

std::string package_type_stamp() {
  // Read through volatile: the compiler must not fold in the letters it saw at
  // build time, the executable's own bytes count.
  const volatile char* p = qvpn_package_type_stamp;
  std::string s;
  for (int i = 0; i < 3; ++i) s += p[i];
  return s;
}

Result<std::string> package_type_for_stamp(std::string_view stamp) {
  if (stamp == "RPM") return std::string("rpm");
  if (stamp == "DEB") return std::string("deb");
  return Err("the package type of this build is unknown");
}

bool answer_app_family(const AppContext& ctx, CommandCall& call) {
  const std::string_view name = call.name;
  if (name == "app.name") {
    call.responder.resolve(ctx.package.name);
  } else if (name == "app.version") {
    call.responder.resolve(addons::to_string(ctx.package.version));
  } else if (name == "app.identifier") {
    call.responder.resolve(ctx.identifier);
  } else if (name == "app.package_type") {
    auto type = package_type_for_stamp(package_type_stamp());
    if (type) call.responder.resolve(type.value()); else call.responder.reject(type.error());
  } else if (name == "app.shell_version") {
    call.responder.resolve(std::string(kShellVersion));
  } else {
    return false;
  }
  return true;
}

}  // namespace qvpn::desktop
