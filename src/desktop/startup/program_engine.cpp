/*
 * Builds the engine's configuration from the build-time probe host and port and the directory of
 * the given executable.
 */
#include "desktop/startup/program_engine.hpp"

namespace qvpn::desktop {

// A build configured with a probe port outside 1 to 65535 fails to compile.
static_assert(QVPN_PROBE_PORT >= 1 && QVPN_PROBE_PORT <= 65535);

engine::EngineConfig program_engine_config(const std::filesystem::path& executable) {
  engine::EngineConfig cfg;
  cfg.probe_host = QVPN_PROBE_HOST;
  cfg.probe_port = QVPN_PROBE_PORT;
  // An empty path keeps the default resource_dir; "/opt/q/bin/app" gives "/opt/q/bin".
  if (!executable.empty()) cfg.resource_dir = executable.parent_path().string();
  return cfg;
}

}  // namespace qvpn::desktop
