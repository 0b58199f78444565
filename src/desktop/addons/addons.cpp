/*
 * Routes shell commands of the form "<family>.<op>" to the first registered add-on of that family.
 * It also passes shell start-up and each window attach to every add-on, in registration order.
 */
#include "desktop/addons/addons.hpp"

namespace qvpn::desktop {

Addon* AddonRegistry::find(std::string_view family) const {
  for (const auto& a : addons_) {
    if (a->family() == family) return a.get();
  }
  return nullptr;
}

std::vector<std::string> AddonRegistry::families() const {
  std::vector<std::string> out;
  for (const auto& a : addons_) out.emplace_back(a->family());
  return out;
}

bool AddonRegistry::route(CommandCall& call) const {
  auto dot = call.name.find('.');
  // The name is split at its first dot, so "a.b.c" goes to family "a" with op "b.c". A name with
  // no dot, or with an unknown family, is declined.
  if (dot == std::string::npos) return false;
  Addon* a = find(std::string_view(call.name).substr(0, dot));
  if (!a) return false;
  return a->handle(std::string_view(call.name).substr(dot + 1), call);
}

void AddonRegistry::start(Shell& shell) const {
  for (const auto& a : addons_) a->start(shell);
}

void AddonRegistry::attach(Window& window) const {
  for (const auto& a : addons_) a->attach(window);
}

}  // namespace qvpn::desktop
