// The engine configuration of the desktop program itself.
#pragma once

#include <filesystem>

#include "engine/engine_config.hpp"

namespace qvpn::desktop {

// The engine's fixed defaults, with the internet probe's endpoint this build
// was configured with (QVPN_PROBE_ENDPOINT) and the resources beside the
// executable (none when its path is empty).
engine::EngineConfig program_engine_config(const std::filesystem::path& executable);

}  // namespace qvpn::desktop
