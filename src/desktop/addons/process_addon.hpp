// Process exit and restart for the page. A restart starts the same program
// again (the AppImage itself when the program runs from one, since the
// mounted copy vanishes with this process) with its original arguments, and
// then this process exits.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "blocks/env.hpp"
#include "desktop/addons/addons.hpp"
#include "platform/result.hpp"

namespace qvpn::desktop {

struct RestartPlan {
  std::string program;            // the file to execute
  std::vector<std::string> argv;  // argv[0] first
};

// self: the file that is this program; command_line: this process's argv as
// it started.
RestartPlan restart_plan(const addons::ProgramFile& self, const std::vector<std::string>& command_line);

// This process's argv from /proc/self/cmdline.
std::vector<std::string> own_command_line();

// Starts the plan as a new process that does not inherit our descriptors
// beyond standard input, output and error. The value is its process id.
// Ends the process at once with the code, after flushing the standard
// streams; nothing is torn down (a running tunnel and the kill switch stay).
[[noreturn]] void flush_and_exit(int code);

Result<pid_t> spawn_detached(const RestartPlan& plan);

class ProcessAddon final : public Addon {
 public:
  using ExitFn = std::function<void(int)>;
  // exit_fn ends the process (tests pass their own); the default flushes the
  // standard streams and leaves at once, running no clean-up of ours.
  explicit ProcessAddon(ExitFn exit_fn = {});
  std::string_view family() const override { return "process"; }
  bool handle(std::string_view op, CommandCall& call) override;

 private:
  ExitFn exit_;
  std::vector<std::string> command_line_;  // taken at start-up
  addons::ProgramFile program_;
};

}  // namespace qvpn::desktop
