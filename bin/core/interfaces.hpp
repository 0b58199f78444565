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

// What a file the client named was found to be when it was opened.
struct FileRead {
  std::string bytes;
  bool too_large = false;  // it holds more than the limit; `bytes` is then incomplete
  std::string refusal;     // why it may not be used (a link, not a regular file, ...)
  std::string error;       // when it could not be opened or read
};

// Fills `read` with at most `limit` bytes through `read_some(buffer, size)`,
// which returns the bytes it read (0 at the end) or a negative value on a
// failure; false then, and the caller gives the failure's text.
template <class ReadSome>
bool read_up_to(std::size_t limit, ReadSome read_some, FileRead& read) {
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const long long n = read_some(bytes.data() + got, bytes.size() - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  read.too_large = got > limit;
  bytes.resize(got < limit ? got : limit);
  read.bytes = std::move(bytes);
  return true;
}

// A file the service opened for OpenVPN to write to. Destroying it closes it.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // The platform's descriptor or handle, for the child's standard output.
  virtual std::uintptr_t native_handle() const = 0;
};

struct OutputOpen {
  std::unique_ptr<OutputFile> file;
  std::string refusal;  // as in FileRead
  std::string error;
};

// Who is at the other end of a connection, found from the connection's
// endpoints. Every file a request names is opened through it, with the
// client's rights and never the service's, and judged by the handle that
// was opened, not by a path looked at before.
class Client {
 public:
  virtual ~Client() = default;
  // The same for every connection of the same client (its account).
  virtual const std::string& key() const = 0;
  // At most `limit` bytes of the plain file `path`; a link, a reparse point
  // or a file with more than one name is refused.
  virtual FileRead read(const std::string& path, std::size_t limit) = 0;
  // `path` created, or emptied, for writing, refused as `read` refuses.
  virtual OutputOpen open_output(const std::string& path) = 0;
};

// Given the key of the account a connection is held to (Client::key) as
// soon as the system names it: takes one of that client's connection slots,
// false when it holds its limit already.
using AdmitClient = std::function<bool(const std::string& key)>;

struct ClientLookup {
  std::unique_ptr<Client> client;
  std::string error;  // when there is no client
  bool over_limit = false;  // the client's account was named, and refused by AdmitClient
};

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
  // The client, from the connection's endpoints. A layer that can name the
  // client's account before the slower steps hands it to `admit` first and
  // stops at a refusal (over_limit); one that cannot leaves it uncalled.
  virtual ClientLookup identify_client(const AdmitClient& admit) = 0;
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

// Waits for a started process to end without reaping it, so that its id
// stays the service's until the service lets go of the process.
class ExitWatch {
 public:
  virtual ~ExitWatch() = default;
  // Returns once the process has ended.
  virtual void wait() = 0;
};

// A started child process. Destroying it closes what the service holds of it;
// that never ends the process.
class ChildProcess {
 public:
  enum class Probe { Running, Exited, Failed };
  virtual ~ChildProcess() = default;
  virtual std::uint32_t pid() const = 0;
  // A watch of its end that may be used on another thread and outlive this
  // object; nothing when the system cannot give one.
  virtual std::unique_ptr<ExitWatch> watch_exit() = 0;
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
  // Starts `program` with `args`, not waited for: standard input on the null
  // device, standard output and error on `output` (the null device without one).
  virtual StartResult start(const std::string& program, const std::vector<std::string>& args,
                            const OutputFile* output = nullptr) = 0;
  // Ends the process tree rooted at `pid` and waits until that is done; failures are ignored.
  virtual void kill_tree(std::uint32_t pid) = 0;
};

// What a connect names besides the program: the profile and the
// credentials file, which the service copies into its own folder, and the
// log file, which OpenVPN writes to as its standard output.
enum class FileUse { Profile, Credentials, Log };

// A copy in the service's own folder. Destroying it deletes the file.
class ProfileCopy {
 public:
  virtual ~ProfileCopy() = default;
  virtual const std::string& path() const = 0;
};

struct CopyResult {
  std::unique_ptr<ProfileCopy> copy;
  std::string error;  // when there is no copy
};

// The service's side of a connect's files.
class ConnectFiles {
 public:
  virtual ~ConnectFiles() = default;
  // Why `path` may not be used for `use` by its form alone (not a full path,
  // a device or network path, ...), or nothing. Nothing is opened.
  virtual std::optional<std::string> refusal(FileUse use, const std::string& path) = 0;
  // Writes `bytes` (a checked profile, or credentials) to a new file in the
  // service's own folder.
  virtual CopyResult write_copy(FileUse use, std::string_view bytes) = 0;
  // At service start: the service's folder made its own, and the copies an
  // earlier run left removed. An error says why connects will be refused.
  virtual std::optional<std::string> prepare() = 0;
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
