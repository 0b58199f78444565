// Per-user installation of the running AppImage, and the permission command.
// Both block on file I/O (install copies the whole AppImage): call them from a
// worker thread, never from the GUI thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "blocks/env.hpp"
#include "platform/result.hpp"

namespace qvpn::addons {

// Copies the AppImage to HOME/.local/bin/quelmar-vpn.AppImage (mode 0755) and
// writes HOME/.local/share/applications/quelmar-vpn.desktop that launches it.
// On success the value is the installed AppImage's path (the command itself
// answers the page with null); on failure, one error text.
Result<std::string> install_appimage_linux(const std::string& appimage_path, const Env& env);

// Sets a file's permission bits to exactly 0755 (following links). The error is
// the operating system's text alone.
Status chmod_exec(const std::string& path);

// The value of an Exec= key that runs argv[0] with the rest as its arguments:
// each word byte for byte when nothing in it is special to desktop entries,
// otherwise quoted and escaped by the desktop-entry rules. Fails on control
// characters that a desktop entry cannot hold.
Result<std::string> desktop_exec_value(const std::vector<std::string>& argv);
// The same for a program run with no arguments.
Result<std::string> desktop_exec_value(std::string_view path);

// The whole desktop entry text for an installed AppImage at `target`.
Result<std::string> desktop_entry_text(std::string_view target);

}  // namespace qvpn::addons
