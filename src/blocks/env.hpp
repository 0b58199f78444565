// The environment variables the add-ons read, gathered once by the caller so
// that the functions themselves stay pure of getenv and tests can inject them,
// and the one answer to "which file is this program".
#pragma once

#include <optional>
#include <string>

namespace qvpn::addons {

struct Env {
  std::optional<std::string> home;            // HOME
  std::optional<std::string> xdg_data_home;   // XDG_DATA_HOME
  std::optional<std::string> appimage;        // APPIMAGE, set by the AppImage runtime
  std::optional<std::string> appdir;          // APPDIR, the runtime's mount of that AppImage

  // The real process environment (unset variables stay empty optionals).
  static Env from_process();
};

// The file that is this program: what the updater replaces, the restart
// starts and the start-at-login entry names.
struct ProgramFile {
  std::string path;       // the AppImage it runs from, else its own executable ("" when unknown)
  bool appimage = false;  // path is that AppImage
  // APPIMAGE when it was not believed: another program's AppImage whose
  // variables this process inherited.
  std::optional<std::string> foreign_appimage;
};

// An AppImage's runtime exports APPIMAGE and APPDIR to its program, and every
// process that program starts inherits them. So APPIMAGE names this program
// only when this process runs from that AppImage's mount: APPDIR is set, it is
// an AppImage's root (it holds AppRun and a desktop entry), and the
// executable's real path lies inside APPDIR's real path. executable: the path
// of /proc/self/exe.
ProgramFile program_file(const Env& env, const std::string& executable);

// The link /proc/self/exe, read ("" when it cannot be).
std::string own_executable();

// program_file for this process.
ProgramFile this_program_file();

}  // namespace qvpn::addons
