/*
 * Reads HOME, XDG_DATA_HOME, APPIMAGE and APPDIR into an Env and decides which file on disk is
 * this program. program_file believes APPIMAGE only when it is absolute, APPDIR is set, and the
 * executable's resolved path lies strictly inside APPDIR's resolved path, which must also look
 * like an AppImage mount root. Otherwise the executable path is used, and a non-empty APPIMAGE is
 * kept as foreign_appimage. this_program_file joins these with the /proc/self/exe link.
 */
#include "blocks/env.hpp"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qvpn::addons {

namespace {
std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  // realpath resolves links and fails for a path that does not exist, so a missing APPDIR or
  // executable gives nothing.
  if (path.empty() || !::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// The root of an AppImage's mount holds what its runtime starts, AppRun, and
// the desktop entry the AppImage is listed by. A folder above (the root, /usr,
// a home) holds neither, however many executables lie below it.
bool is_appimage_root(const std::string& dir) {
  struct stat st {};
  // The AppRun entry is checked with lstat, so a link named AppRun counts; only a directory of
  // that name is refused.
  if (::lstat((dir + "/AppRun").c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".desktop" && it->is_regular_file(ec)) return true;
  }
  return false;
}

bool runs_from(const std::string& executable, const std::string& appdir) {
  auto exe = real_path(executable);
  auto dir = real_path(appdir);
  // A resolved APPDIR of "/" is refused, since every absolute executable would lie inside it.
  if (!exe || !dir || *dir == "/") return false;
  // The byte after the prefix must be '/', so "/tmp/app" does not contain "/tmp/apps/x"; the size
  // test also rules out the executable being APPDIR itself.
  const bool inside =
      exe->size() > dir->size() + 1 && exe->compare(0, dir->size(), *dir) == 0 && (*exe)[dir->size()] == '/';
  return inside && is_appimage_root(*dir);
}
}  // namespace

Env Env::from_process() {
  Env e;
  e.home = var("HOME");
  e.xdg_data_home = var("XDG_DATA_HOME");
  e.appimage = var("APPIMAGE");
  e.appdir = var("APPDIR");
  return e;
}

ProgramFile program_file(const Env& env, const std::string& executable) {
  ProgramFile f;
  const bool named = env.appimage && !env.appimage->empty();
  if (named && env.appimage->front() == '/' && env.appdir && runs_from(executable, *env.appdir)) {
    f.path = *env.appimage;
    f.appimage = true;
    return f;
  }
  f.path = executable;
  if (named) f.foreign_appimage = *env.appimage;
  return f;
}

std::string own_executable() {
  char buf[PATH_MAX];
  // readlink writes no terminator, so the string is built from the returned length; on failure the
  // path is "".
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

ProgramFile this_program_file() { return program_file(Env::from_process(), own_executable()); }

}  // namespace qvpn::addons
