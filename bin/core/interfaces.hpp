#pragma once

// The narrow operating-system interfaces the helper core is written against.
// The Windows layer implements them with Winsock, the process API and the
// service control manager; the POSIX layer with BSD sockets, posix_spawn and
// signals; tests with fakes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvh {

// What is left until `deadline`, rounded up to whole milliseconds (0 or less once it has passed).
inline std::chrono::milliseconds time_left(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

struct IoResult {
  bool ok = true;
  std::size_t bytes = 0;  // 0 with ok: end of stream (receive) or nothing accepted (send)
  bool timed_out = false;  // nothing arrived (receive), or no room came (send), within the limit
  std::string error;       // when !ok: the error's description
};

// One accepted TCP connection. Destroying it closes it (without a shutdown).
class Connection {
 public:
  virtual ~Connection() = default;
  // Error description on failure.
  virtual std::optional<std::string> set_blocking() = 0;
  // A second handle of the same connection, not inheritable by child processes.
  virtual std::unique_ptr<Connection> duplicate(std::string& error) = 0;
  // Waits at most `idle_limit` for data.
  virtual IoResult receive(char* buffer, std::size_t size, std::chrono::milliseconds idle_limit) = 0;
  // Waits at most `limit` for room, then sends what fits without waiting
  // further (at least one byte unless it fails or times out).
  virtual IoResult send(const char* data, std::size_t size, std::chrono::milliseconds limit) = 0;
  // Ends the sending side (the peer reads the end of the stream); failures are ignored.
  virtual void shutdown_send() = 0;
};

struct AcceptResult {
  enum class Kind { Accepted, WouldBlock, Failed };
  Kind kind = Kind::Failed;
  std::unique_ptr<Connection> connection;
  std::string error;  // Failed: set only for a failure the operator should hear of
};

// The listening socket. Destroying it closes it.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual std::optional<std::string> set_nonblocking() = 0;
  virtual AcceptResult accept() = 0;
};

struct ListenResult {
  std::unique_ptr<Listener> listener;
  std::string error;  // when there is no listener: why creation, bind or listen failed
};

class Network {
 public:
  virtual ~Network() = default;
  // Creates a stream socket not inherited by child processes, bound to the
  // loopback address and listening with the given backlog.
  virtual ListenResult listen(int backlog) = 0;
};

// A started child process. Destroying it closes what the service holds of it;
// that never ends the process.
class ChildProcess {
 public:
  enum class Probe { Running, Exited, Failed };
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // Non-waiting exit check; on Exited the exit code has been read.
  virtual Probe probe() = 0;
  // Forced end with exit code 1; failures are ignored.
  virtual void terminate() = 0;
  // Waits without a limit until the process has ended; failures are ignored.
  virtual void wait() = 0;
};

struct StartResult {
  std::unique_ptr<ChildProcess> child;
  std::string error;  // when there is no child
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // Starts `program` with `args`, standard streams on the null device, not waited for.
  virtual StartResult start(const std::string& program, const std::vector<std::string>& args) = 0;
  // Ends the process tree rooted at `pid` and waits until that is done; failures are ignored.
  virtual void kill_tree(std::uint32_t pid) = 0;
};

// What a connect names besides the program: the profile that the service
// reads, checks and copies, the credentials file and the log file.
enum class FileUse { Profile, Credentials, Log };

struct FileRead {
  std::string bytes;
  bool too_large = false;  // it holds more than the limit; `bytes` is then incomplete
  std::string error;       // when it could not be read
};

// The private copy of a checked profile. Destroying it deletes the file.
class ProfileCopy {
 public:
  virtual ~ProfileCopy() = default;
  virtual const std::string& path() const = 0;
};

struct CopyResult {
  std::unique_ptr<ProfileCopy> copy;
  std::string error;  // when there is no copy
};

// The files of a connect, as the service (with its own rights) sees them.
class ConnectFiles {
 public:
  virtual ~ConnectFiles() = default;
  // `path` after full-path normalisation with links resolved, in a form
  // every name of the same file shares (case folded where names ignore
  // case); nothing when it cannot be resolved.
  virtual std::optional<std::string> identity(const std::string& path) = 0;
  // Why `path` may not be used for `use` (its form, a link or reparse point
  // on the way, not a regular file, too large), or nothing.
  virtual std::optional<std::string> refusal(FileUse use, const std::string& path) = 0;
  // The profile's bytes, at most `limit` of them.
  virtual FileRead read_profile(const std::string& path, std::size_t limit) = 0;
  // Writes `bytes` to a new file in the service's own folder.
  virtual CopyResult write_profile_copy(std::string_view bytes) = 0;
  // Deletes the copies an earlier run left behind.
  virtual void remove_profile_copies() = 0;
};

// Starts the connection threads.
class ThreadStarter {
 public:
  virtual ~ThreadStarter() = default;
  // Runs `body` on a new thread that nobody waits for. Throws (std::system_error,
  // std::bad_alloc) when no thread could be started; `body` has not run then.
  virtual void start_detached(std::function<void()> body) = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::milliseconds duration) = 0;
};

// Diagnostic lines for the operator (standard error). The prefix is added by the core.
class Diagnostics {
 public:
  virtual ~Diagnostics() = default;
  virtual void write_line(std::string_view line) = 0;
};

// The service status that the service manager sees.
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  // Error description on failure.
  virtual std::optional<std::string> report_running() = 0;
  virtual std::optional<std::string> report_stopped() = 0;
};

}  // namespace qvh
