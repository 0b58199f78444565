#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "interfaces.hpp"
#include "openvpn_start.hpp"
#include "poison_mutex.hpp"
#include "request.hpp"

namespace qvh {

inline constexpr const char* kServiceName = "QuelmarVpnHelper";
inline constexpr const char* kListenAddress = "127.0.0.1:49877";
inline constexpr std::uint16_t kListenPort = 49877;
inline constexpr int kListenBacklog = 128;
inline constexpr std::chrono::milliseconds kIdlePollInterval{150};
inline constexpr std::chrono::milliseconds kErrorBackoff{500};
inline constexpr const char* kDiagnosticPrefix = "[quelmar-vpn-helper-windows] ";
inline constexpr std::size_t kReadBufferSize = 8192;
inline constexpr const char* kPoisonedMessage = "helper state poisoned";

// Service control codes and the answers to them (Win32 values).
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kNoError = 0;
inline constexpr std::uint32_t kErrorCallNotImplemented = 120;

// Bounds that keep one misbehaving local client from exhausting the service.
struct ServiceLimits {
  std::size_t max_request_line = 1024 * 1024;  // bytes before the line feed
  std::size_t max_connection_threads = 64;
  std::chrono::milliseconds idle_limit{30000};  // silence allowed while waiting for the request
  // From the start of the connection's thread to the end of the request
  // line, however the bytes trickle in: without it a client sending a byte
  // now and then holds its thread for ever.
  std::chrono::milliseconds request_limit{30000};
  // From the start of the reply to the close: writing the reply and the
  // drain after it. A client that never reads its reply would otherwise
  // hold its thread for ever.
  std::chrono::milliseconds reply_limit{10000};
  // After the reply: how long at most, and how much, of what the client
  // still sends is read and dropped before the close (see finish_connection).
  std::chrono::milliseconds linger_limit{2000};
  std::size_t max_linger_bytes = 4 * 1024 * 1024;
  // Connections one client (one account) holds at once; the next is closed
  // at once, so one client cannot take every thread from the others.
  std::size_t max_connections_per_client = 8;
  // Connections whose client cannot be identified, all of them together:
  // they are refused and closed at once, and the next one over this is
  // closed unanswered, so no flood of them can hold the threads.
  std::size_t max_unidentified_connections = 4;
  // How long such a refused connection is read for before it is closed, so
  // that a request still on its way does not reset the refusal away.
  std::chrono::milliseconds unidentified_read_limit{50};
  // From the end of a connect's request line to its reply, for reading and
  // copying the client's files: a file the client holds (an opportunistic
  // lock on Windows) must not hold the connection for ever.
  std::chrono::milliseconds connect_files_limit{10000};
};

// Connections held per client. A hold is given back when its last copy goes.
class ClientSlots {
 public:
  // A hold of one of `key`'s slots, or nothing when `key` holds `limit` already.
  std::shared_ptr<void> take(const std::string& key, std::size_t limit);
  std::size_t held(const std::string& key);

 private:
  struct Counts {
    std::mutex mutex;
    std::map<std::string, std::size_t> held;
  };
  std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

// Runs each body on a std::thread, detached.
ThreadStarter& std_threads();

// The threads that read a connect's files. They use the connect files, which
// the state's owner keeps only as long as the state, so the state waits for
// them as it goes; one given up at its deadline ends once the client lets go
// of its file.
class FileThreads {
 public:
  // A hold for one thread, given back when its last copy goes.
  std::shared_ptr<void> enter();
  void wait_until_none();

 private:
  struct Count {
    std::mutex mutex;
    std::condition_variable none;
    std::size_t running = 0;
  };
  std::shared_ptr<Count> count_ = std::make_shared<Count>();
};

struct TrackedOpenvpn {
  std::unique_ptr<ChildProcess> openvpn_child;
  std::optional<std::uint32_t> openvpn_pid;
  // The checked profile and the credentials that OpenVPN was given; deleted
  // once it has ended.
  std::unique_ptr<ProfileCopy> profile_copy;
  std::unique_ptr<ProfileCopy> credentials_copy;
  // Set by the stop that ends the service; from then on no OpenVPN is started,
  // so none can outlive the service.
  bool final_stop_begun = false;
  // Counts the OpenVPN processes started, so that the watch of one that has
  // ended touches nothing of a later one.
  std::uint64_t started = 0;
};

class HelperState {
 public:
  // `configured_program`: the OpenVPN program every connect starts, read
  // once when the service starts; without one every connect is refused.
  HelperState(ProcessControl& process_control, ConnectFiles& connect_files,
              std::optional<std::string> configured_program)
      : processes(process_control),
        files(connect_files),
        openvpn_program(std::move(configured_program)),
        tracked(kPoisonedMessage) {}
  HelperState(const HelperState&) = delete;
  HelperState& operator=(const HelperState&) = delete;
  ~HelperState() { file_threads.wait_until_none(); }
  ProcessControl& processes;
  ConnectFiles& files;
  const std::optional<std::string> openvpn_program;
  PoisonMutex<TrackedOpenvpn> tracked;
  ClientSlots clients;
  ClientSlots unidentified;  // one budget, under one key, for every unidentified connection
  FileThreads file_threads;
};

struct ControlHandlerContext {
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<HelperState> state;
};

// Ends the tracked OpenVPN and its process tree and empties the state.
void stop_openvpn(HelperState& state);
// The same on a state whose lock the caller holds.
void stop_openvpn_locked(TrackedOpenvpn& tracked, ProcessControl& processes);
// stop_openvpn that also refuses every later start.
void stop_openvpn_final(HelperState& state);

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                     ControlHandlerContext& context);

// Finds the connection's client; a connection whose client cannot be found
// is refused and closed at once, or closed unanswered when the budget of
// such connections is spent. Closes it at once when that client holds its
// limit of connections, else
// serves the one request of the connection, ends its sending side
// after the reply, reads and drops what the client still sends for a bounded
// time, and closes it. Its time limits start when it is called.
void serve_connection(std::unique_ptr<Connection> connection, std::shared_ptr<HelperState> state,
                      const ServiceLimits& limits = {});

void write_diagnostic(Diagnostics& diagnostics, std::string_view text);

// Accepts connections until `stop_requested` is true, one detached thread per connection.
// A connection whose thread cannot be started waits, as others wait at the
// thread cap, and its start is tried again after the error back-off.
void run_accept_loop(Listener& listener, const std::atomic<bool>& stop_requested,
                     const std::shared_ptr<HelperState>& state, Sleeper& sleeper, Diagnostics& diagnostics,
                     const ServiceLimits& limits = {}, ThreadStarter& threads = std_threads());

// What the service main needs from the platform.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Registers the control handler with `context`; returns the status reporter,
  // or nullptr with `error` set (the context is then released).
  virtual std::unique_ptr<StatusReporter> register_control_handler(std::unique_ptr<ControlHandlerContext> context,
                                                                   std::string& error) = 0;
  virtual Network& network() = 0;
  virtual std::string listen_address() = 0;
  virtual ProcessControl& processes() = 0;
  virtual ConnectFiles& files() = 0;
  // The configured OpenVPN program's full path, or nothing.
  virtual std::optional<std::string> openvpn_program() = 0;
  virtual Sleeper& sleeper() = 0;
  virtual Diagnostics& diagnostics() = 0;
};

// The service main: registration, running report, listener, accept loop, final stop, stopped report.
// The final stop also runs when a failure ends the accept loop, so no OpenVPN
// outlives the service.
void run_helper_service(ServiceHost& host, const ServiceLimits& limits = {});

}  // namespace qvh
