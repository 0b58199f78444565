// Child processes: the one way this program starts another program.
//
// posix_spawn with every descriptor of ours close-on-exec (and everything above
// stderr closed in the child), a pidfd for waiting and signalling, and no
// SIGCHLD handler and no waitpid(-1): GLib and WebKit reap their own children in
// the same process, so each child is reaped only through its own pidfd. A
// child that must end with this process is forked instead (posix_spawn cannot
// set a parent-death signal) and does the same steps itself before its exec.
#pragma once

#include <sys/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace qvpn {

struct ExitStatus {
  bool exited = false;   // ended through exit(); false: ended by a signal, or the wait failed
  int code = -1;         // exit code when exited
  int signal = 0;        // terminating signal, when one ended it
  bool wait_failed = false;
  std::string wait_error;  // the system's text when wait_failed

  bool success() const { return exited && code == 0; }
  // The exit code, or -1 when a signal ended the process or the wait failed.
  int display_code() const { return exited ? code : -1; }
};

enum class StdinMode { Inherit, Null };
enum class OutputMode { Pipe, Null, Inherit };

struct SpawnOptions {
  // A path, or a bare name looked up on PATH (at spawn time, like execvp).
  std::string program;
  // Arguments after argv[0] (argv[0] is the program as given).
  std::vector<std::string> args;
  StdinMode stdin_mode = StdinMode::Null;
  OutputMode stdout_mode = OutputMode::Pipe;
  OutputMode stderr_mode = OutputMode::Pipe;
  // SIGKILL and reap when the Child is destroyed while the process still runs.
  // Without it a dropped child is left running and reaped in the background.
  bool kill_on_drop = false;
  // Start the child as the leader of a new process group (so that a time limit
  // can kill the whole group, e.g. a login shell and what it started).
  bool new_process_group = false;
  // Run the child with LC_ALL=C on top of the inherited environment, for a
  // program whose messages are recognised by their English text.
  bool c_locale = false;
  // Start the child in a new session, without a controlling terminal (implies
  // a new process group). An interactive shell started from a terminal would
  // otherwise stop itself on the terminal's job control.
  bool new_session = false;
  // The child gets SIGTERM as soon as this process ends, however it ends (a
  // crash, kill -9 as much as a normal exit), so that it never outlives us.
  // Set in the child before it runs the program; a child whose parent is
  // already gone by then does not run it at all.
  bool end_with_program = false;
};

class Child {
 public:
  // Starts the program. The error text is the system's description
  // (strerror of the failing call), e.g. "No such file or directory".
  static Result<Child> spawn(const asio::any_io_executor& ex, const SpawnOptions& opts);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // The process id, or nullopt once the child has been reaped.
  std::optional<pid_t> id() const;

  // The read ends of the pipes requested with OutputMode::Pipe; each can be
  // taken once. The descriptors are close-on-exec and non-blocking.
  UniqueFd take_stdout();
  UniqueFd take_stderr();

  // Waits for the exit and reaps the child. Safe to call again after it
  // returned (returns the stored status at once) and cancellable through
  // asio's per-operation cancellation (e.g. the || operator).
  asio::awaitable<ExitStatus> wait();

  // Non-blocking: the stored status if the child has already exited (reaping
  // it if it is a zombie), otherwise nullopt.
  std::optional<ExitStatus> try_wait();

  // Sends a signal to this process alone, through the pidfd (never to a
  // recycled pid). Fails once the child has been reaped.
  Status signal(int sig);
  Status kill();  // SIGKILL

 private:
  struct State;
  explicit Child(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

struct CapturedRun {
  ExitStatus status;
  std::string out;  // raw bytes of standard output ("" when not piped)
  std::string err;  // raw bytes of standard error ("" when not piped)
  bool timed_out = false;
  // Timed out, and still running 500 ms after the kill: a child that gained
  // more rights than ours cannot be signalled. It is handed over so that the
  // caller can wait for its end before anything that must not overlap it;
  // dropped, it is reaped in the background once it ends.
  std::optional<Child> still_running;
};

// Runs a program to its end, collecting piped output. With a time limit the
// child (its whole group when new_process_group is set) is killed with SIGKILL
// when the limit passes; the run then reports timed_out. Once the child has
// ended (or is handed over as still_running), its pipes are read for at most
// 500 ms more and then closed, so that a process it left running with them
// open cannot hold the caller up. Fails only when the program cannot be
// started (the system's error text).
asio::awaitable<Result<CapturedRun>> run_and_capture(
    SpawnOptions opts, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Looks a bare name up on PATH as exec would; a name with a '/' is returned as
// it is. nullopt when not found or not executable.
std::optional<std::string> find_in_path(const std::string& name);

}  // namespace qvpn
