#include "blocks/env.hpp"

#include <cstdlib>

namespace qvpn::addons {

namespace {
std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}
}  // namespace

Env Env::from_process() {
  Env e;
  e.home = var("HOME");
  e.xdg_data_home = var("XDG_DATA_HOME");
  e.appimage = var("APPIMAGE");
  return e;
}

}  // namespace qvpn::addons
