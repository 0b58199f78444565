// What the shell's parts share: the application's origin and the JSON text a
// page is given.
#pragma once

#include <string>
#include <string_view>

#include "desktop/shell/shell.hpp"

namespace qvpn::desktop::shell_detail {

inline bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

inline std::string app_origin() { return std::string(kAppScheme) + "://" + std::string(kAppHost); }

template <class J>
std::string dump_for_page(const J& j) {
  return j.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace qvpn::desktop::shell_detail
