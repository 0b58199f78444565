/*
 * Provides process exit and restart. restart_plan builds the program path and argv from the
 * running program file and /proc/self/cmdline, and spawn_detached starts that plan with
 * posix_spawn. handle calls the exit function for a restart only after the spawn has succeeded.
 * The constructor captures the command line and the program file once, so a restart reuses the
 * arguments the process started with.
 */
#include "desktop/addons/process_addon.hpp"

#include <limits.h>
#include <spawn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

extern char** environ;

namespace qvpn::desktop {

RestartPlan restart_plan(const addons::ProgramFile& self, const std::vector<std::string>& command_line) {
  RestartPlan p;
  // The program file's path wins, and argv[0] is the fallback only when that path is unknown. For
  // example, path /opt/app/bin with the command line {"app","--x"} and no AppImage gives program
  // /opt/app/bin and argv {"app","--x"}.
  p.program = self.path.empty() && !command_line.empty() ? command_line[0] : self.path;
  p.argv.push_back(self.appimage || command_line.empty() ? p.program : command_line[0]);
  for (std::size_t i = 1; i < command_line.size(); ++i) p.argv.push_back(command_line[i]);
  return p;
}

std::vector<std::string> own_command_line() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  // The cmdline file holds each argument followed by a NUL byte.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // A last argument without a trailing NUL is still taken, empty arguments between NULs are kept
    // as "", and an empty file gives an empty vector.
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void flush_and_exit(int code) {
  std::fflush(nullptr);
  // _Exit runs no atexit handlers or static destructors, so the explicit flush is what saves
  // buffered output.
  std::_Exit(code);
}

Result<pid_t> spawn_detached(const RestartPlan& plan) {
  if (plan.program.empty()) return Err("Cannot restart: the program's path is unknown");
  std::vector<char*> argv;
  for (const auto& a : plan.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Closes every descriptor from 3 upward in the child, leaving standard input, output and error
  // open.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group: the new instance outlives this one's terminal signals.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence strerror(rc). The child
  // gets this process's environment.
  int rc = ::posix_spawn(&pid, plan.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Err("Cannot restart " + plan.program + ": " + std::strerror(rc));
  return pid;
}

ProcessAddon::ProcessAddon(ExitFn exit_fn)
    : exit_(std::move(exit_fn)), command_line_(own_command_line()), program_(addons::this_program_file()) {
  // An empty exit function is replaced by the default, so exit_ is always callable.
  if (!exit_) exit_ = [](int code) { flush_and_exit(code); };
}

bool ProcessAddon::handle(std::string_view op, CommandCall& call) {
  if (op == "exit") {
    int code = 0;
    auto c = call.args.find("code");
    // A missing or null code means 0; a non-integer is rejected before anything exits.
    if (c != call.args.end() && !c->is_null()) {
      if (!c->is_number_integer()) {
        call.responder.reject("invalid args `code` for command `process.exit`: not an integer");
        return true;
      }
      code = c->get<int>();
    }
    exit_(code);
    call.responder.resolve(nullptr);  // only reached when exit_fn returns (tests)
    return true;
  }
  if (op == "restart") {
    auto pid = spawn_detached(restart_plan(program_, command_line_));
    if (!pid) {
      call.responder.reject(pid.error());
      return true;
    }
    // The exit comes only after the new process has been spawned; a failed spawn rejects and
    // leaves this process running.
    exit_(0);
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace qvpn::desktop
