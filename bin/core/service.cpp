#include "service.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "reply.hpp"
#include "utf8.hpp"

namespace qvh {

namespace {

using Clock = std::chrono::steady_clock;

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " milliseconds";
}

// The one reply of a connection. Writing it, and the drain after it, end by
// one deadline measured from its start.
class Reply {
 public:
  Reply(Connection& connection, const ServiceLimits& limits) : connection_(connection), limits_(limits) {}
  void operator()(bool ok, std::initializer_list<std::string_view> message,
                  std::optional<std::uint32_t> pid = std::nullopt) {
    deadline_ = Clock::now() + limits_.reply_limit;
    // A client that has gone away, or does not read, gets nothing more; the
    // command's effect stands.
    (void)send_response(connection_, ok, message, pid, *deadline_);
  }
  void operator()(bool ok, std::string_view message, std::optional<std::uint32_t> pid = std::nullopt) {
    (*this)(ok, {message}, pid);
  }
  // When the connection is closed at the latest.
  Clock::time_point deadline() const { return deadline_ ? *deadline_ : Clock::now() + limits_.reply_limit; }

 private:
  Connection& connection_;
  const ServiceLimits& limits_;
  std::optional<Clock::time_point> deadline_;
};

// One receive into `buffer` that waits at most `idle_limit` and ends by
// `deadline`; with no time left it times out at once. `by_deadline` tells
// whether the deadline, not the idle limit, bounded the wait.
IoResult receive_by(Connection& reader, std::vector<char>& buffer, Clock::time_point deadline,
                    std::chrono::milliseconds idle_limit, bool& by_deadline) {
  const auto left = time_left(deadline);
  by_deadline = left.count() <= 0 || left < idle_limit;
  if (left.count() <= 0) {
    IoResult r;
    r.timed_out = true;
    return r;
  }
  return reader.receive(buffer.data(), buffer.size(), by_deadline ? left : idle_limit);
}

// Reads one line through the connection's buffer: up to and including the
// first line feed, or to the end of the stream. Bytes after the line feed are
// dropped.
bool read_request_line(Connection& reader, std::vector<char>& buffer, const ServiceLimits& limits,
                       Clock::time_point started_at, std::string& line, std::string& error) {
  const Clock::time_point deadline = started_at + limits.request_limit;
  for (;;) {
    bool by_deadline = false;
    const IoResult r = receive_by(reader, buffer, deadline, limits.idle_limit, by_deadline);
    if (!r.ok) {
      error = r.error;
      return false;
    }
    if (r.timed_out) {
      error = by_deadline ? "no complete request line within " + duration_text(limits.request_limit)
                          : "no data received for " + duration_text(limits.idle_limit);
      return false;
    }
    if (r.bytes == 0) return true;
    const void* nl = std::memchr(buffer.data(), '\n', r.bytes);
    const std::size_t take = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data()) + 1 : r.bytes;
    const std::size_t content = line.size() + take - (nl ? 1 : 0);
    if (content > limits.max_request_line) {
      error = "request line longer than " + std::to_string(limits.max_request_line) + " bytes";
      return false;
    }
    line.append(buffer.data(), take);
    if (nl) return true;
  }
}

// The file work of one connect, shared by the connection's thread and the
// thread that does it. Whoever lets go of it last releases what it made, and
// then the thread's hold on the state.
struct FileWork {
  std::shared_ptr<void> running;
  // Set when the connection has been answered without it: the thread then
  // opens no log and makes no copies for a connect that was refused.
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<std::variant<CheckedStart, std::string>> result;
};

// The client's files are read on a thread of their own, so that a file the
// client holds back cannot hold the connection past its deadline. That
// thread keeps the client's slot until it is done, so a client cannot pile
// up more of them than it may hold connections. Only for a request that
// connect_refusal passed, so the program is configured.
std::optional<std::variant<CheckedStart, std::string>> check_files_by_deadline(
    const std::shared_ptr<HelperState>& state, const Connect& request, const std::shared_ptr<Client>& client,
    const std::shared_ptr<void>& slot, Clock::time_point deadline, std::string& failure) {
  auto work = std::make_shared<FileWork>();
  try {
    work->running = state->file_threads.enter();
    // Not the state itself: the thread may outlive the connection and the commands.
    std_threads().start_detached([work, program = *state->openvpn_program, files = &state->files, request, client,
                                  slot] {
      auto result = check_connect(request, program, *files, *client, work->abandoned);
      std::lock_guard<std::mutex> l(work->mutex);
      work->result = std::move(result);
      work->finished.notify_all();
    });
  } catch (const std::exception& e) {
    failure = e.what();
    return std::nullopt;
  }
  std::unique_lock<std::mutex> l(work->mutex);
  if (!work->finished.wait_until(l, deadline, [&] { return work->result.has_value(); })) {
    work->abandoned = true;
    return std::nullopt;
  }
  return std::move(work->result);
}

// Deletes the copies of OpenVPN number `started` once it has ended by
// itself: the client's credentials are not kept for a process that no longer
// reads them. Holds no share of the state while it waits, so a state that
// is gone is left alone; a poisoned state lock leaves the copies to the
// final stop.
void delete_copies_when_ended(const std::shared_ptr<HelperState>& state, std::unique_ptr<ExitWatch> watch,
                              std::uint64_t started) {
  if (!watch) return;
  try {
    std_threads().start_detached([weak = std::weak_ptr<HelperState>(state),
                                  watch = std::shared_ptr<ExitWatch>(std::move(watch)), started] {
      watch->wait();
      const std::shared_ptr<HelperState> alive = weak.lock();
      if (!alive) return;
      try {
        auto tracked = alive->tracked.lock();
        if (tracked->started != started) return;
        tracked->profile_copy.reset();
        tracked->credentials_copy.reset();
      } catch (...) {
        // Nothing may leave a detached thread.
      }
    });
  } catch (const std::exception&) {
    // No thread: the copies go at the next command that finds OpenVPN ended.
  }
}

void run_connect(Reply& reply, const std::shared_ptr<HelperState>& state, const Connect& request,
                 const std::shared_ptr<Client>& client, const std::shared_ptr<void>& slot,
                 const ServiceLimits& limits) {
  // Checked before anything is opened, stopped or started: a refused request changes nothing.
  if (auto refusal = connect_refusal(request, state->openvpn_program, state->files)) {
    reply(false, {"Failed to start OpenVPN: ", *refusal});
    return;
  }
  std::string thread_failure;
  auto checked = check_files_by_deadline(state, request, client, slot, Clock::now() + limits.connect_files_limit,
                                         thread_failure);
  if (!checked) {
    reply(false, "Failed to start OpenVPN: " +
                     (thread_failure.empty()
                          ? "the client's files were not read within " + duration_text(limits.connect_files_limit)
                          : thread_failure));
    return;
  }
  if (auto* refusal = std::get_if<std::string>(&*checked)) {
    reply(false, {"Failed to start OpenVPN: ", *refusal});
    return;
  }
  CheckedStart& start = std::get<CheckedStart>(*checked);
  std::optional<std::uint32_t> started_pid;
  std::string failure;
  std::unique_ptr<ExitWatch> exit_watch;
  std::uint64_t number = 0;
  {
    auto tracked = state->tracked.lock();
    if (tracked->final_stop_begun) {
      failure = "the service is stopping";
    } else {
      stop_openvpn_locked(*tracked, state->processes);
      StartResult started = state->processes.start(start.program, start.arguments, start.log.get());
      if (!started.child) {
        failure = std::move(started.error);
      } else {
        started_pid = started.child->pid();
        exit_watch = started.child->watch_exit();
        tracked->openvpn_child = std::move(started.child);
        tracked->openvpn_pid = started_pid;
        tracked->profile_copy = std::move(start.profile_copy);
        tracked->credentials_copy = std::move(start.credentials_copy);
        number = ++tracked->started;
      }
    }
  }
  delete_copies_when_ended(state, std::move(exit_watch), number);
  // Copies that no OpenVPN was started on are deleted here; OpenVPN has its
  // own handle of the log.
  start.profile_copy.reset();
  start.credentials_copy.reset();
  start.log.reset();
  if (!started_pid) {
    reply(false, "Failed to start OpenVPN: " + failure);
  } else {
    reply(true, "OpenVPN started", started_pid);
  }
}

void run_status(Reply& reply, HelperState& state) {
  auto tracked = state.tracked.lock();
  std::optional<std::uint32_t> running_pid;
  if (tracked->openvpn_child) {
    switch (tracked->openvpn_child->probe()) {
      case ChildProcess::Probe::Exited:
        tracked->openvpn_child.reset();
        tracked->openvpn_pid.reset();
        tracked->profile_copy.reset();
        tracked->credentials_copy.reset();
        break;
      case ChildProcess::Probe::Running:
        running_pid = tracked->openvpn_pid;
        break;
      case ChildProcess::Probe::Failed:
        break;
    }
  }
  // Written while the lock is held, so the answer cannot be overtaken by a connect.
  if (running_pid) {
    reply(true, "running", running_pid);
  } else {
    reply(true, "stopped");
  }
}

// Counts live connection threads for the accept loop's bound.
class ThreadSlot {
 public:
  explicit ThreadSlot(std::shared_ptr<std::atomic<std::size_t>> counter) : counter_(std::move(counter)) {}
  ThreadSlot(ThreadSlot&& other) noexcept = default;
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;
  ~ThreadSlot() {
    if (counter_) counter_->fetch_sub(1);
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> counter_;
};

// The service main's final stop, on leaving the scope of the accept loop.
class FinalStop {
 public:
  explicit FinalStop(HelperState& state) : state_(state) {}
  FinalStop(const FinalStop&) = delete;
  FinalStop& operator=(const FinalStop&) = delete;
  // A poisoned state lock found here ends the process, as it must.
  ~FinalStop() { stop_openvpn_final(state_); }

 private:
  HelperState& state_;
};

}  // namespace

void stop_openvpn_locked(TrackedOpenvpn& tracked, ProcessControl& processes) {
  std::unique_ptr<ChildProcess> child = std::move(tracked.openvpn_child);
  const std::optional<std::uint32_t> pid = tracked.openvpn_pid;
  std::unique_ptr<ProfileCopy> profile_copy = std::move(tracked.profile_copy);
  std::unique_ptr<ProfileCopy> credentials_copy = std::move(tracked.credentials_copy);
  tracked.openvpn_child.reset();
  tracked.openvpn_pid.reset();
  if (!child) return;
  // The tree kill runs while we still hold the process handle, so the id
  // cannot have been given to another process.
  processes.kill_tree(pid ? *pid : child->pid());
  child->terminate();
  child->wait();
  child.reset();
  // Only now that OpenVPN has ended: it may read them again.
  profile_copy.reset();
  credentials_copy.reset();
}

std::shared_ptr<void> ClientSlots::take(const std::string& key, std::size_t limit) {
  std::lock_guard<std::mutex> l(counts_->mutex);
  std::size_t& held = counts_->held[key];
  if (held >= limit) {
    if (held == 0) counts_->held.erase(key);
    return nullptr;
  }
  ++held;
  auto counts = counts_;
  // Points at the counts only to be non-null; the deleter just gives the slot back.
  return std::shared_ptr<void>(counts.get(), [counts, key](void*) {
    std::lock_guard<std::mutex> l(counts->mutex);
    auto it = counts->held.find(key);
    if (it != counts->held.end() && --it->second == 0) counts->held.erase(it);
  });
}

std::shared_ptr<void> FileThreads::enter() {
  auto count = count_;
  {
    std::lock_guard<std::mutex> l(count->mutex);
    ++count->running;
  }
  return std::shared_ptr<void>(count.get(), [count](void*) {
    std::lock_guard<std::mutex> l(count->mutex);
    if (--count->running == 0) count->none.notify_all();
  });
}

void FileThreads::wait_until_none() {
  std::unique_lock<std::mutex> l(count_->mutex);
  count_->none.wait(l, [&] { return count_->running == 0; });
}

std::size_t ClientSlots::held(const std::string& key) {
  std::lock_guard<std::mutex> l(counts_->mutex);
  auto it = counts_->held.find(key);
  return it == counts_->held.end() ? 0 : it->second;
}

void stop_openvpn(HelperState& state) {
  auto tracked = state.tracked.lock();
  stop_openvpn_locked(*tracked, state.processes);
}

void stop_openvpn_final(HelperState& state) {
  auto tracked = state.tracked.lock();
  tracked->final_stop_begun = true;
  stop_openvpn_locked(*tracked, state.processes);
}

std::uint32_t handle_service_control(std::uint32_t control, std::uint32_t /*event_type*/, void* /*event_data*/,
                                     ControlHandlerContext& context) {
  switch (control) {
    case kControlStop:
    case kControlShutdown:
      context.stop_requested->store(true, std::memory_order_seq_cst);
      stop_openvpn_final(*context.state);
      return kNoError;
    case kControlInterrogate:
      return kNoError;
    default:
      return kErrorCallNotImplemented;
  }
}

namespace {

// Reads and parses the request line, and answers one that cannot be read
// (nothing is returned then). The line is gone on return, so the reply to a
// long one is not built on top of it.
std::optional<ParseResult<HelperRequest>> read_request(Reply& reply, Connection& reader, std::vector<char>& buffer,
                                                       const ServiceLimits& limits, Clock::time_point started_at) {
  std::string line;
  std::string read_error;
  if (!read_request_line(reader, buffer, limits, started_at, line, read_error)) {
    reply(false, {"Failed to read request: ", read_error});
    return std::nullopt;
  }
  if (!utf8::is_valid(line)) {
    reply(false, "Failed to read request: stream did not contain valid UTF-8");
    return std::nullopt;
  }
  return parse_helper_request(utf8::trim_white_space(line));
}

// Everything up to and including the one reply. `reader` receives the
// duplicate once it has been made.
void serve_request(Connection& connection, Reply& reply, std::unique_ptr<Connection>& reader,
                   std::vector<char>& buffer, const std::shared_ptr<HelperState>& state,
                   const std::shared_ptr<Client>& client, const std::shared_ptr<void>& slot,
                   const ServiceLimits& limits, Clock::time_point started_at) {
  if (auto error = connection.set_blocking()) {
    reply(false, "Failed to read request: " + *error);
    return;
  }
  std::string clone_error;
  reader = connection.duplicate(clone_error);
  if (!reader) {
    reply(false, "Failed to clone stream: " + clone_error);
    return;
  }
  auto parsed = read_request(reply, *reader, buffer, limits, started_at);
  if (!parsed) return;
  if (auto* error = std::get_if<ParseError>(&*parsed)) {
    // The message of a long request can be a few times its length: it goes
    // into the reply line as it stands, not through a copy.
    reply(false, {"Invalid request JSON: ", error->message, error->where()});
    return;
  }
  auto& request = std::get<HelperRequest>(*parsed);
  if (auto* connect = std::get_if<Connect>(&request)) {
    run_connect(reply, state, *connect, client, slot, limits);
  } else if (std::holds_alternative<Disconnect>(request)) {
    stop_openvpn(*state);
    reply(true, "OpenVPN stopped");
  } else {
    run_status(reply, *state);
  }
}

// After the reply. Closing a socket that still holds unread bytes resets the
// connection, and a Windows client drops a reply it has not read yet when the
// reset arrives: so the sending side is ended first, and what the client
// still sends (the rest of an over-long line, a second line) is read and
// dropped for a bounded time before the close, by the reply's deadline at
// the latest.
void finish_connection(Connection& connection, Connection& reader, std::vector<char>& buffer,
                       const ServiceLimits& limits, Clock::time_point reply_deadline) {
  connection.shutdown_send();
  const Clock::time_point deadline = std::min(Clock::now() + limits.linger_limit, reply_deadline);
  std::size_t drained = 0;
  while (drained < limits.max_linger_bytes) {
    bool by_deadline = false;
    const IoResult r = receive_by(reader, buffer, deadline, limits.linger_limit, by_deadline);
    if (!r.ok || r.timed_out || r.bytes == 0) return;
    drained += r.bytes;
  }
}

// A connection nobody can be held to answer for is counted against no
// client, so all of them share one small budget; it is refused in a line
// that fits any socket's buffer and closed soon, without the drain, which
// would give each of them a thread for seconds. What it sends within a
// moment is read first, so the close does not reset the refusal away.
// One whose account was named before its identification failed is counted
// against that account's slot instead.
void refuse_unidentified(Connection& connection, Reply& reply, std::vector<char>& buffer, HelperState& state,
                         const std::string& why, std::shared_ptr<void> slot, const ServiceLimits& limits) {
  if (!slot) slot = state.unidentified.take("", limits.max_unidentified_connections);
  if (!slot) return;
  reply(false, {"Failed to identify the client: ", why});
  connection.shutdown_send();
  (void)connection.receive(buffer.data(), buffer.size(), limits.unidentified_read_limit);
}

}  // namespace

void serve_connection(std::unique_ptr<Connection> connection, std::shared_ptr<HelperState> state,
                      const ServiceLimits& limits) {
  // The request's time starts here, on the connection's own thread: the wait
  // in the accept loop for a thread to start is not the client's.
  const Clock::time_point started_at = Clock::now();
  std::unique_ptr<Connection> reader;
  std::vector<char> buffer(kReadBufferSize);
  Reply reply(*connection, limits);
  // The client's slot is taken as soon as its account is known, before the
  // slower steps of finding it, so that one account's connections cannot
  // hold more threads than its limit while they are being identified.
  std::shared_ptr<void> slot;
  ClientLookup who = connection->identify_client([&](const std::string& key) {
    slot = state->clients.take(key, limits.max_connections_per_client);
    return slot != nullptr;
  });
  // Over its limit: closed at once, unread and unanswered.
  if (who.over_limit) return;
  if (!who.client) {
    refuse_unidentified(*connection, reply, buffer, *state, who.error, std::move(slot), limits);
    return;
  }
  if (!slot) slot = state->clients.take(who.client->key(), limits.max_connections_per_client);
  if (!slot) return;
  // A poisoned state lock leaves by an exception: no reply, the handles close.
  serve_request(*connection, reply, reader, buffer, state, std::shared_ptr<Client>(std::move(who.client)), slot,
                limits, started_at);
  slot.reset();
  finish_connection(*connection, reader ? *reader : *connection, buffer, limits, reply.deadline());
}

void write_diagnostic(Diagnostics& diagnostics, std::string_view text) {
  std::string line = kDiagnosticPrefix;
  line += text;
  line.push_back('\n');
  diagnostics.write_line(line);
}

namespace {

class StdThreadStarter : public ThreadStarter {
 public:
  void start_detached(std::function<void()> body) override { std::thread(std::move(body)).detach(); }
};

}  // namespace

ThreadStarter& std_threads() {
  static StdThreadStarter threads;
  return threads;
}

namespace {

// Writes a diagnostic line where even building the line may fail (memory):
// such a line is dropped.
void try_diagnostic(Diagnostics& diagnostics, std::string_view head, const char* what) noexcept {
  try {
    write_diagnostic(diagnostics, std::string(head) + what);
  } catch (...) {
  }
}

// What a connection thread owns.
struct ConnectionJob {
  std::unique_ptr<Connection> connection;
  std::shared_ptr<HelperState> state;
  ThreadSlot slot;
  ServiceLimits limits;
  Diagnostics& diagnostics;
};

void run_job(ConnectionJob& job) noexcept {
  try {
    serve_connection(std::move(job.connection), job.state, job.limits);
  } catch (const std::exception& e) {
    try_diagnostic(job.diagnostics, "connection thread ended: ", e.what());
  } catch (...) {
    try_diagnostic(job.diagnostics, "connection thread ended by an unknown failure", "");
  }
}

// Hands `connection` to a new thread. On failure the connection is left in
// `connection`, unserved and open, and the failure's text in `failure`.
bool start_connection_thread(std::unique_ptr<Connection>& connection, const std::shared_ptr<HelperState>& state,
                             const std::shared_ptr<std::atomic<std::size_t>>& active, Diagnostics& diagnostics,
                             const ServiceLimits& limits, ThreadStarter& threads, std::string& failure) noexcept {
  std::shared_ptr<ConnectionJob> job;
  try {
    active->fetch_add(1);
    ThreadSlot slot(active);
    job = std::make_shared<ConnectionJob>(ConnectionJob{nullptr, state, std::move(slot), limits, diagnostics});
    job->connection = std::move(connection);
    threads.start_detached([job] { run_job(*job); });
    return true;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  if (job) connection = std::move(job->connection);
  return false;
}

}  // namespace

void run_accept_loop(Listener& listener, const std::atomic<bool>& stop_requested,
                     const std::shared_ptr<HelperState>& state, Sleeper& sleeper, Diagnostics& diagnostics,
                     const ServiceLimits& limits, ThreadStarter& threads) {
  auto active = std::make_shared<std::atomic<std::size_t>>(0);
  std::unique_ptr<Connection> waiting;  // accepted, its thread not started yet
  bool failure_reported = false;
  while (!stop_requested.load()) {
    if (!waiting) {
      if (active->load() >= limits.max_connection_threads) {
        // Leave further clients in the listen queue until a thread ends.
        sleeper.sleep(kIdlePollInterval);
        continue;
      }
      AcceptResult accepted = listener.accept();
      if (accepted.kind == AcceptResult::Kind::WouldBlock) {
        sleeper.sleep(kIdlePollInterval);
        continue;
      }
      if (accepted.kind == AcceptResult::Kind::Failed || !accepted.connection) {
        if (!accepted.error.empty()) write_diagnostic(diagnostics, accepted.error);
        sleeper.sleep(kErrorBackoff);
        continue;
      }
      waiting = std::move(accepted.connection);
      failure_reported = false;
    }
    std::string failure;
    if (start_connection_thread(waiting, state, active, diagnostics, limits, threads, failure)) {
      continue;
    }
    // Most likely out of memory or threads: the connection waits, like those
    // at the thread cap, and is tried again after the back-off.
    if (!failure_reported) try_diagnostic(diagnostics, "failed to start connection thread: ", failure.c_str());
    failure_reported = true;
    sleeper.sleep(kErrorBackoff);
  }
}

void run_helper_service(ServiceHost& host, const ServiceLimits& limits) {
  Diagnostics& diagnostics = host.diagnostics();
  auto state = std::make_shared<HelperState>(host.processes(), host.files(), host.openvpn_program());
  auto stop_requested = std::make_shared<std::atomic<bool>>(false);

  std::string error;
  std::unique_ptr<StatusReporter> status = host.register_control_handler(
      std::make_unique<ControlHandlerContext>(ControlHandlerContext{stop_requested, state}), error);
  if (!status) {
    write_diagnostic(diagnostics, "service failed: " + error);
    return;
  }
  if (auto e = status->report_running()) {
    write_diagnostic(diagnostics, "service failed: " + *e);
    return;
  }

  // No OpenVPN of an earlier run can still be reading the copies it left.
  if (auto error = host.files().prepare()) {
    write_diagnostic(diagnostics, "connects will be refused: " + *error);
  }

  ListenResult listening = host.network().listen(kListenBacklog);
  if (!listening.listener) {
    write_diagnostic(diagnostics, "failed to bind " + host.listen_address() + ": " + listening.error);
    if (auto e = status->report_stopped()) write_diagnostic(diagnostics, "service failed: " + *e);
    return;
  }
  if (auto e = listening.listener->set_nonblocking()) {
    write_diagnostic(diagnostics, "failed to set listener nonblocking: " + *e);
    auto stopped_error = status->report_stopped();
    listening.listener.reset();
    if (stopped_error) write_diagnostic(diagnostics, "service failed: " + *stopped_error);
    return;
  }

  {
    // However the loop ends, an exception included, before the platform sees
    // it. Only a connection starts OpenVPN, so none runs before the loop.
    FinalStop final_stop(*state);
    run_accept_loop(*listening.listener, *stop_requested, state, host.sleeper(), diagnostics, limits);
  }
  auto stopped_error = status->report_stopped();
  listening.listener.reset();
  if (stopped_error) write_diagnostic(diagnostics, "service failed: " + *stopped_error);
}

}  // namespace qvh
