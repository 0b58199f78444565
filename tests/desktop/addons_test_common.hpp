// The names the add-on tests of the desktop program use from their shared
// support, brought into qvpn::desktop once for all of them.
#pragma once

#include <nlohmann/json.hpp>

#include "addons_support.hpp"

namespace qvpn::desktop {

using nlohmann::json;
using test::make_call;
using test::Recorded;
using test::text_of;
using test::wait_answer;

}  // namespace qvpn::desktop
