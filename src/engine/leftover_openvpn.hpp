// OpenVPN processes that an earlier run of this program left behind (it was
// killed, or crashed, while OpenVPN outlived it): found at start and ended
// before anything else, as the credentials files such a run left are removed.
// Told from facts only, never by a program's name: the same user, the binary
// the engine runs, the engine's own command line with its files in the private
// directory, and a credentials file that no running instance holds.
#pragma once

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"

namespace qvpn::engine {

class Engine;
struct EngineConfig;

// What /proc says about one process.
struct ProcessFacts {
  uid_t real_uid = 0;
  uid_t effective_uid = 0;
  std::string exe;                // where /proc/PID/exe points
  std::vector<std::string> argv;  // /proc/PID/cmdline
};

// What an OpenVPN of this program looks like from the start of this run.
struct LeftoverRule {
  uid_t uid = 0;
  // The OpenVPN binaries the engine may have run, as real paths.
  std::vector<std::string> openvpn_binaries;
  // The private directory, as the environment names it and as its real path.
  std::vector<std::string> private_dirs;
};

// The credentials file named on the command line of a process that is an
// OpenVPN the engine started: the user's own, the binary, and "--config" and
// "--auth-user-pass" first with files directly in the private directory (the
// credentials file named auth-<number>.txt). Nothing for any other process.
std::optional<std::string> engine_openvpn_auth_file(const ProcessFacts& facts,
                                                    const LeftoverRule& rule);

// One leftover that was sent SIGTERM.
struct LeftoverOpenvpn {
  pid_t pid = 0;
  UniqueFd pidfd;  // names this process alone, whatever happens to its pid
};

// The rule for this run: the user running it, the engine's OpenVPN binary, the
// private directory.
LeftoverRule leftover_rule_for(const EngineConfig& cfg, const std::string& openvpn_program);

// Finds the leftovers and sends each SIGTERM (through a pidfd opened before
// its facts were read, and checked to still name a live process after).
// Blocking, but short: a walk through /proc.
std::vector<LeftoverOpenvpn> signal_leftover_openvpns(const LeftoverRule& rule);

// Waits for the signalled leftovers to end: SIGKILL to one still running
// after `grace`, then at most one second more. Logs what it does.
asio::awaitable<void> wait_for_leftover_openvpns(Engine& e, std::vector<LeftoverOpenvpn> left,
                                                 std::chrono::milliseconds grace);

}  // namespace qvpn::engine
