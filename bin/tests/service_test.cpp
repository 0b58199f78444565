// The service core against fakes of the platform: commands, the stop
// sequence, lock poisoning, the control handler, the accept loop and the
// service main.
#include "service.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "eventually.hpp"
#include "reply.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace qvh {
namespace {

using namespace std::chrono_literals;

// Ordered, mutex-guarded record of what the fakes did. Connection threads, exit watches and the
// test thread all add to it, so tests can compare the exact order of process, copy, log and watch
// events across threads.
class Journal {
 public:
  void add(std::string e) {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(std::move(e));
  }
  // Drains the record. It returns every event since the last take and leaves the list empty, so
  // each check sees only what happened after the previous one.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex m_;
  std::vector<std::string> events_;
};

// Stands for the end of a fake child: its watch returns once it is opened.
struct ExitGate {
  std::mutex m;
  std::condition_variable cv;
  // Stays true once set. Because the watch waits on a predicate, a release that comes before the
  // watch starts waiting still lets it return at once.
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> l(m);
    open = true;
    cv.notify_all();
  }
};

// The exit watch handed out for a child that has a gate. wait blocks until the gate opens, and
// destruction journals "watch ended <pid>", which tests poll for as the sign that the service has
// finished handling that child's end.
class FakeExitWatch : public ExitWatch {
 public:
  FakeExitWatch(std::shared_ptr<ExitGate> gate, std::uint32_t pid, Journal& j) : gate_(std::move(gate)), pid_(pid), j_(j) {}
  ~FakeExitWatch() override { j_.add("watch ended " + std::to_string(pid_)); }
  // Waits on the predicate, so spurious wakeups cannot end it early and an already opened gate
  // does not block.
  void wait() override {
    std::unique_lock<std::mutex> l(gate_->m);
    gate_->cv.wait(l, [&] { return gate_->open; });
  }

 private:
  std::shared_ptr<ExitGate> gate_;
  std::uint32_t pid_;
  Journal& j_;
};

// Child whose every probe, terminate, wait and destruction ("close <pid>") is journaled. This
// makes the stop order visible: kill_tree, terminate, wait, then close.
class FakeChild : public ChildProcess {
 public:
  FakeChild(std::uint32_t pid, Journal& j, ChildProcess::Probe probe, std::shared_ptr<ExitGate> exit = nullptr)
      : pid_(pid), j_(j), probe_(probe), exit_(std::move(exit)) {}
  ~FakeChild() override { j_.add("close " + std::to_string(pid_)); }
  std::uint32_t pid() const override { return pid_; }
  // Returns no watch when no gate was queued for this child, which is how most tests start
  // children. Otherwise each call gives a new watch on the same shared gate.
  std::unique_ptr<ExitWatch> watch_exit() override {
    if (!exit_) return nullptr;
    return std::make_unique<FakeExitWatch>(exit_, pid_, j_);
  }
  // Journals the probe and returns the fixed answer set at start. Status checks in the tests
  // depend on it: Running and Failed keep the child, while Exited makes status forget it.
  Probe probe() override {
    j_.add("probe " + std::to_string(pid_));
    return probe_;
  }
  void terminate() override { j_.add("terminate " + std::to_string(pid_)); }
  void wait() override { j_.add("wait " + std::to_string(pid_)); }

 private:
  std::uint32_t pid_;
  Journal& j_;
  Probe probe_;
  std::shared_ptr<ExitGate> exit_;
};

// Process control that starts only fake children. It journals each start as the program, each
// argument in brackets and "> <log path>", and hands out pids counting up from 100.
class FakeProcesses : public ProcessControl {
 public:
  StartResult start(const std::string& program, const std::vector<std::string>& args,
                    const OutputFile* output) override {
    std::string e = "start " + program;
    for (const auto& a : args) e += " [" + a + "]";
    // at() throws for a handle it was never told of. FakeFiles::open_output registers every handle
    // it hands out, so the log shows up by the path it was opened under.
    if (output) e += " > " + output_names.at(output->native_handle());
    journal.add(e);
    // The throw comes after the journal entry and escapes from inside the service's locked state.
    // The poisoning test relies on this.
    if (throw_on_start) throw std::runtime_error("out of handles");
    StartResult r;
    // With fail_with set, no child is made and next_pid does not advance, so the next successful
    // start reuses the pid.
    if (!fail_with.empty()) {
      r.error = fail_with;
      return r;
    }
    // Each start takes the front gate, if any. Queued gates therefore pair with the children
    // started next, in order: the first with pid 100, the second with 101.
    std::shared_ptr<ExitGate> exit;
    if (!exit_gates.empty()) {
      exit = exit_gates.front();
      exit_gates.pop_front();
    }
    // Example: the first successful start in a fixture gets pid 100 and the next 101. A replace
    // shows up as "kill_tree 100" followed by a start answered with pid 101.
    r.child = std::make_unique<FakeChild>(next_pid++, journal, probe, exit);
    return r;
  }
  void kill_tree(std::uint32_t pid) override { journal.add("kill_tree " + std::to_string(pid)); }

  Journal journal;
  std::map<std::uintptr_t, std::string> output_names;  // by handle: the path each log was opened by
  std::uint32_t next_pid = 100;
  // When non-empty, every start returns this text as its error instead of a child.
  std::string fail_with;
  bool throw_on_start = false;
  // Given to each child when it is created, so changing it affects only children started
  // afterwards.
  ChildProcess::Probe probe = ChildProcess::Probe::Running;
  // The ends of the children started next, in order; a child without one
  // has no watch of its end.
  std::deque<std::shared_ptr<ExitGate>> exit_gates;
};

// A connection whose incoming bytes are a script of chunks (then end of stream).
class FakeConnection : public Connection {
 public:
  // State shared by the test and every FakeConnection made over it, including duplicates. m guards
  // it; cv wakes receives and early-named identification that wait while hold is set.
  struct Shared {
    std::mutex m;
    // Every byte the service sent, which is what the tests compare with the expected reply line.
    std::string written;
    // Scripted results returned, one per receive, before any bytes from data are given out.
    std::deque<IoResult> chunks;
    // Incoming bytes as pieces. A receive never spans two pieces, so splitting a request across
    // pieces simulates separate network reads.
    std::deque<std::string> data;
    // When non-empty, set_blocking or duplicate fails with this text, which the service turns into
    // a read or clone failure reply.
    std::string blocking_error, clone_error;
    bool hold = false;  // receive waits until released
    bool shut = false;  // the sending side has been shut down
    bool never_read = false;  // the client takes nothing of the reply
    std::chrono::milliseconds receive_delay{0};  // each receive takes this long
    std::condition_variable cv;
    class FakeFiles* files = nullptr;  // what the client's opens find
    std::string client_key = "S-1-5-21-1001";
    std::string client_error;  // the client cannot be found
    // The account is named before the slower steps of identification, which
    // then wait while `hold` is set.
    bool named_early = false;
    std::vector<long long> receive_limits;  // how long each receive was allowed to wait, in ms
  };
  // Every copy made by duplicate wraps the same Shared, so reads and writes through any handle use
  // one script.
  explicit FakeConnection(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::optional<std::string> set_blocking() override {
    if (!s_->blocking_error.empty()) return s_->blocking_error;
    return std::nullopt;
  }
  // A duplicate shares the script. Bytes taken through it are gone for the original too.
  std::unique_ptr<Connection> duplicate(std::string& error) override {
    if (!s_->clone_error.empty()) {
      error = s_->clone_error;
      return nullptr;
    }
    return std::make_unique<FakeConnection>(s_);
  }
  // Records the allowed wait, blocks while hold is set, then serves scripted chunks first and data
  // pieces next. With nothing left it returns a default result, which the service reads as end of
  // stream.
  IoResult receive(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
    std::unique_lock<std::mutex> l(s_->m);
    // Recorded before the hold wait, so the limit of a receive that is still held is already
    // visible to the test.
    s_->receive_limits.push_back(limit.count());
    s_->cv.wait(l, [&] { return !s_->hold; });
    if (s_->receive_delay.count() > 0) {
      // The lock is dropped during the delay so the test and other handles can reach the shared
      // state while this receive is slow.
      l.unlock();
      std::this_thread::sleep_for(s_->receive_delay);
      l.lock();
    }
    if (!s_->chunks.empty()) {
      IoResult r = s_->chunks.front();
      s_->chunks.pop_front();
      return r;
    }
    if (s_->data.empty()) return {};
    std::string& front = s_->data.front();
    // Takes at most the buffer size from the front piece. Example: a 5000-byte piece read into a
    // 4096-byte buffer yields 4096 bytes, and the remaining 904 come on the next receive; a piece
    // is popped only once it is empty.
    const std::size_t n = std::min(size, front.size());
    std::copy(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    front.erase(0, n);
    if (front.empty()) s_->data.pop_front();
    return {true, n, false, {}};
  }
  // Appends to written under the lock and reports the full size as sent, unless the sending side
  // was shut or the client is set to read nothing.
  IoResult send(const char* data, std::size_t size, std::chrono::milliseconds) override {
    std::lock_guard<std::mutex> l(s_->m);
    // Sending after shutdown_send is reported as an error rather than recorded, so a reply written
    // after the shutdown would not show up in written.
    if (s_->shut) return {false, 0, false, "sent after the sending side was shut down"};
    // A client that reads nothing: no bytes taken, and the third result field set, which is the
    // same field the read tests use to signal that no data came in time.
    if (s_->never_read) return {true, 0, true, {}};
    s_->written.append(data, size);
    return {true, size, false, {}};
  }
  // Tests check this flag after each reply to see that the sending side was closed.
  void shutdown_send() override {
    std::lock_guard<std::mutex> l(s_->m);
    s_->shut = true;
  }
  ClientLookup identify_client(const AdmitClient& admit) override;

 private:
  std::shared_ptr<Shared> s_;
};

// A copy of a client file. Destruction journals "delete <path>", so tests see exactly when copies
// are removed relative to the stop steps.
class FakeCopy : public ProfileCopy {
 public:
  FakeCopy(std::string path, Journal& j) : path_(std::move(path)), j_(j) {}
  ~FakeCopy() override { j_.add("delete " + path_); }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  Journal& j_;
};

// An opened log. Destruction journals "close log <path>"; the handle is the number FakeFiles gave
// out, which the process journal maps back to the path.
class FakeOutput : public OutputFile {
 public:
  FakeOutput(std::uintptr_t handle, std::string path, Journal& j) : handle_(handle), path_(std::move(path)), j_(j) {}
  ~FakeOutput() override { j_.add("close log " + path_); }
  std::uintptr_t native_handle() const override { return handle_; }

 private:
  std::uintptr_t handle_;
  std::string path_;
  Journal& j_;
};

// Files by name: their contents, why some are refused by their form, and
// what the client's handle of others turns out to be.
class FakeFiles : public ConnectFiles {
 public:
  // The processes pointer is optional. Without it, logs can be opened but a start that names one
  // would not find its handle in output_names.
  FakeFiles(Journal& j, FakeProcesses* processes = nullptr) : j_(j), processes_(processes) {}
  // Counts every form check of a path, whatever the verdict, then returns the refusal text
  // configured for that path, if any.
  std::optional<std::string> refusal(FileUse, const std::string& path) override {
    ++form_checks[path];
    auto it = refusals.find(path);
    if (it == refusals.end()) return std::nullopt;
    return it->second;
  }
  // Profile and credential copies have separate counters. The first connect makes profile-1.ovpn
  // and credentials-1.txt, the second -2, and so on, even if a connect is refused after copying.
  CopyResult write_copy(FileUse use, std::string_view bytes) override {
    CopyResult r;
    const std::string path = use == FileUse::Profile ? "C:\\copies\\profile-" + std::to_string(++profiles) + ".ovpn"
                                                     : "C:\\copies\\credentials-" + std::to_string(++credentials) + ".txt";
    j_.add("copy " + path + " [" + std::string(bytes) + "]");
    r.copy = std::make_unique<FakeCopy>(path, j_);
    return r;
  }
  // Journals each call and returns the configured error. The service main test expects exactly one
  // "prepare" before serving.
  std::optional<std::string> prepare() override {
    j_.add("prepare");
    return prepare_error;
  }

  // Reached through FakeClient, i.e. the client's own handle. hold_reads runs first, a handle
  // refusal wins over contents, and a missing path gives a not-found error. Example: 4097 bytes
  // read with limit 4096 come back as too_large with the first 4096 bytes.
  FileRead read(const std::string& path, std::size_t limit) {
    if (hold_reads) hold_reads();
    FileRead r;
    if (auto it = handle_refusals.find(path); it != handle_refusals.end()) {
      r.refusal = it->second;
      return r;
    }
    auto it = contents.find(path);
    if (it == contents.end()) {
      r.error = "The system cannot find the file specified. (os error 2)";
      return r;
    }
    r.too_large = it->second.size() > limit;
    r.bytes = it->second.substr(0, limit);
    return r;
  }
  // Handles count up from 1 per FakeFiles. Each opened log is registered with the processes so
  // start lines name it, and outputs tells tests how many logs were ever opened.
  OutputOpen open_output(const std::string& path) {
    OutputOpen r;
    if (auto it = handle_refusals.find(path); it != handle_refusals.end()) {
      r.refusal = it->second;
      return r;
    }
    const std::uintptr_t handle = ++outputs;
    if (processes_) processes_->output_names[handle] = path;
    r.file = std::make_unique<FakeOutput>(handle, path, j_);
    return r;
  }

  // The profile and credentials that connect_line names, so a default connect reads both
  // successfully.
  std::map<std::string, std::string> contents{{"c.ovpn", "remote vpn.example 1194\n"}, {"a.txt", "u\np\n"}};
  // refusals answer by the path's form, before anything is opened. handle_refusals answer by what
  // the client's opened handle turns out to be.
  std::map<std::string, std::string> refusals, handle_refusals;
  std::map<std::string, int> form_checks;  // how often each path's form was judged
  std::optional<std::string> prepare_error;
  std::function<void()> hold_reads;  // runs before every read, on the reading thread
  // Counters behind the copy names. They only grow, so copy names stay distinct across connects in
  // one fixture.
  int profiles = 0, credentials = 0;
  std::uintptr_t outputs = 0;

 private:
  Journal& j_;
  FakeProcesses* processes_;
};

// The identified client. Reads and opens go to the shared FakeFiles; with no files pointer, every
// one fails with "no files", as on listener connections that have no files set.
class FakeClient : public Client {
 public:
  FakeClient(std::string key, FakeFiles* files) : key_(std::move(key)), files_(files) {}
  const std::string& key() const override { return key_; }
  FileRead read(const std::string& path, std::size_t limit) override {
    if (!files_) return {{}, false, {}, "no files"};
    return files_->read(path, limit);
  }
  OutputOpen open_output(const std::string& path) override {
    if (!files_) return {nullptr, {}, "no files"};
    return files_->open_output(path);
  }

 private:
  std::string key_;
  FakeFiles* files_;
};

// When named_early is set, admit is asked with the key before the slow part. A refusal returns
// over_limit at once, without waiting on hold. Otherwise hold is not consulted here at all.
ClientLookup FakeConnection::identify_client(const AdmitClient& admit) {
  ClientLookup r;
  if (s_->named_early) {
    if (!admit(s_->client_key)) {
      r.over_limit = true;
      return r;
    }
    // Waiting on hold only after admission stands for the slower identification steps, which a
    // connection already counted against its client would occupy.
    std::unique_lock<std::mutex> l(s_->m);
    s_->cv.wait(l, [&] { return !s_->hold; });
  }
  if (!s_->client_error.empty()) {
    r.error = s_->client_error;
  } else {
    r.client = std::make_unique<FakeClient>(s_->client_key, s_->files);
  }
  return r;
}

// The path the HelperState is built with. Every accepted spelling in a connect request starts
// exactly this path.
const char* const kConfiguredProgram = "C:\\ovpn\\openvpn.exe";
// The arguments that drop pushed domain names, first on every OpenVPN command line.
const std::string kPushFilters =
    " [--pull-filter] [ignore] [dhcp-option DOMAIN] [--pull-filter] [ignore] [dhcp-option DOMAIN-SEARCH]"
    " [--pull-filter] [ignore] [dhcp-option ADAPTER_DOMAIN_SUFFIX] [--pull-filter] [ignore] [dns search-domains]";

// Members are built in order: processes, then files sharing its journal and registering log
// handles with it, then the state over both. Each test gets a fresh fixture so pids and copy
// numbers start over.
struct Fixture {
  FakeProcesses processes;
  FakeFiles files{processes.journal, &processes};
  std::shared_ptr<HelperState> state = std::make_shared<HelperState>(processes, files, kConfiguredProgram);

  // Serves one connection synchronously on the calling thread and returns what was written. tweak
  // adjusts the script after the data is loaded and before serving.
  std::string serve(std::vector<std::string> data, const ServiceLimits& limits = {},
                    std::function<void(FakeConnection::Shared&)> tweak = {}) {
    auto shared = std::make_shared<FakeConnection::Shared>();
    shared->files = &files;
    for (auto& d : data) shared->data.push_back(std::move(d));
    if (tweak) tweak(*shared);
    serve_connection(std::make_unique<FakeConnection>(shared), state, limits);
    return shared->written;
  }
  // Builds a JSON connect line. Backslashes are doubled for JSON, so C:\ovpn\openvpn.exe travels
  // as C:\\ovpn\\openvpn.exe and decodes back to the single-backslash path.
  std::string connect_line(const std::string& program = "C:\\ovpn\\openvpn.exe") {
    std::string escaped;
    for (char c : program) {
      if (c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return R"({"cmd":"connect","openvpn":")" + escaped + R"(","config":"c.ovpn","auth":"a.txt","log":"l.log"})" "\n";
  }
};

// The status reply when nothing is tracked.
const std::string kStopped = "{\"ok\":true,\"message\":\"stopped\",\"pid\":null}\n";
// The disconnect reply, given whether or not a child was running.
const std::string kOpenvpnStopped = "{\"ok\":true,\"message\":\"OpenVPN stopped\",\"pid\":null}\n";

// Walks one life cycle: status with nothing running, connect, repeated status, a replacing
// connect, and two disconnects. It checks replies and the exact journal of each step.
TEST(Commands, ConnectStatusReplaceDisconnect) {
  Fixture f;
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}), kStopped);
  EXPECT_EQ(f.serve({f.connect_line()}), "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":100}\n");
  // The copies are made before the start, and the log is closed right after the start hands it to
  // the child.
  EXPECT_EQ(f.processes.journal.take(),
            (std::vector<std::string>{"copy C:\\copies\\profile-1.ovpn [remote vpn.example 1194\n]",
                                      "copy C:\\copies\\credentials-1.txt [u\np\n]",
                                      "start C:\\ovpn\\openvpn.exe" + kPushFilters + " [--config] [C:\\copies\\profile-1.ovpn] "
                                      "[--auth-user-pass] [C:\\copies\\credentials-1.txt] [--auth-nocache] "
                                      "[--redirect-gateway] [def1] [--verb] [3] > l.log",
                                      "close log l.log"}));
  // Each of the three paths had its form judged exactly once during the connect.
  EXPECT_EQ(f.files.form_checks, (std::map<std::string, int>{{"a.txt", 1}, {"c.ovpn", 1}, {"l.log", 1}}));
  EXPECT_EQ(f.serve({"[\"status\"]\n"}), "{\"ok\":true,\"message\":\"running\",\"pid\":100}\n");
  EXPECT_EQ(f.serve({"[\"status\"]\n"}), "{\"ok\":true,\"message\":\"running\",\"pid\":100}\n");
  f.processes.journal.take();
  // A second connect ends the first, tree kill first, before the new start.
  EXPECT_EQ(f.serve({f.connect_line()}), "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":101}\n");
  // The old OpenVPN's copies go once it has ended.
  auto events = f.processes.journal.take();
  // Ten events in all: two new copies, the four-step stop of 100, its two copy deletions, the new
  // start and the log close.
  ASSERT_EQ(events.size(), 10u);
  EXPECT_EQ(events[0].rfind("copy C:\\copies\\profile-2.ovpn ", 0), 0u);
  EXPECT_EQ(events[1].rfind("copy C:\\copies\\credentials-2.txt ", 0), 0u);
  EXPECT_EQ(events[2], "kill_tree 100");
  EXPECT_EQ(events[3], "terminate 100");
  EXPECT_EQ(events[4], "wait 100");
  EXPECT_EQ(events[5], "close 100");
  EXPECT_EQ(events[6], "delete C:\\copies\\profile-1.ovpn");
  EXPECT_EQ(events[7], "delete C:\\copies\\credentials-1.txt");
  EXPECT_EQ(events[8].rfind("start C:\\ovpn\\openvpn.exe" + kPushFilters + " [--config] [C:\\copies\\profile-2.ovpn]", 0), 0u);
  EXPECT_EQ(events[9], "close log l.log");
  // No trailing newline: end of stream also ends the request line.
  EXPECT_EQ(f.serve({"{\"cmd\":\"disconnect\"}"}), kOpenvpnStopped);
  EXPECT_EQ(f.processes.journal.take(),
            (std::vector<std::string>{"kill_tree 101", "terminate 101", "wait 101", "close 101",
                                      "delete C:\\copies\\profile-2.ovpn", "delete C:\\copies\\credentials-2.txt"}));
  // Nothing tracked, yet the same reply, and no stop steps run.
  EXPECT_EQ(f.serve({"{\"cmd\":\"disconnect\"}"}), kOpenvpnStopped);
  EXPECT_TRUE(f.processes.journal.take().empty());
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}"}), kStopped);
}

TEST(Commands, StatusForgetsAnExitedChildAndKeepsOneWhoseProbeFailed) {
  Fixture f;
  // A failed probe makes status answer "stopped" but keeps the child tracked, so the later
  // disconnect still stops pid 100.
  f.processes.probe = ChildProcess::Probe::Failed;
  f.serve({f.connect_line()});
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}"}), kStopped);
  f.processes.journal.take();
  EXPECT_EQ(f.serve({"{\"cmd\":\"disconnect\"}"}), kOpenvpnStopped);
  EXPECT_EQ(f.processes.journal.take().front(), "kill_tree 100");

  // An exited child is dropped by the status probe itself: it is closed and its copies deleted,
  // leaving nothing for disconnect.
  f.processes.probe = ChildProcess::Probe::Exited;
  f.serve({f.connect_line()});
  f.processes.journal.take();
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}"}), kStopped);
  EXPECT_EQ(f.processes.journal.take(),
            (std::vector<std::string>{"probe 101", "close 101", "delete C:\\copies\\profile-2.ovpn",
                                      "delete C:\\copies\\credentials-2.txt"}));
  EXPECT_EQ(f.serve({"{\"cmd\":\"disconnect\"}"}), kOpenvpnStopped);
  EXPECT_TRUE(f.processes.journal.take().empty());
}

// The journal's events up to `last`, once it has been written.
std::vector<std::string> events_until(Journal& journal, const std::string& last) {
  // Polls the journal until last appears and returns every event taken meanwhile, in order,
  // including those before last.
  std::vector<std::string> events;
  testing::eventually([&] {
    for (auto& e : journal.take()) events.push_back(std::move(e));
    return std::find(events.begin(), events.end(), last) != events.end();
  });
  return events;
}

TEST(Commands, TheCopiesGoWhenOpenvpnEndsByItselfAndALateEndTouchesNoLaterOpenvpn) {
  Fixture f;
  // Queued in start order, so first, second and third pair with pids 100, 101 and 102.
  auto first = std::make_shared<ExitGate>(), second = std::make_shared<ExitGate>(), third = std::make_shared<ExitGate>();
  f.processes.exit_gates = {first, second, third};
  ASSERT_EQ(f.serve({f.connect_line()}), "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":100}\n");
  f.processes.journal.take();
  // The second replaces the first, and then ends by itself: its copies go
  // with it, before any command looks.
  ASSERT_EQ(f.serve({f.connect_line()}), "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":101}\n");
  f.processes.journal.take();
  // 101 is the current child, so its own end deletes its copies with no command involved.
  second->release();
  EXPECT_EQ(events_until(f.processes.journal, "watch ended 101"),
            (std::vector<std::string>{"delete C:\\copies\\profile-2.ovpn", "delete C:\\copies\\credentials-2.txt",
                                      "watch ended 101"}));
  // The first one's end is seen only after a third has started: nothing of that one is touched.
  ASSERT_EQ(f.serve({f.connect_line()}), "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":102}\n");
  f.processes.journal.take();
  // 100's end arrives while 102 is current. Only its watch is journaled, and 102's copies stay.
  first->release();
  EXPECT_EQ(events_until(f.processes.journal, "watch ended 100"), (std::vector<std::string>{"watch ended 100"}));
  EXPECT_EQ(f.serve({"{\"cmd\":\"disconnect\"}"}), kOpenvpnStopped);
  EXPECT_EQ(f.processes.journal.take(),
            (std::vector<std::string>{"kill_tree 102", "terminate 102", "wait 102", "close 102",
                                      "delete C:\\copies\\profile-3.ovpn", "delete C:\\copies\\credentials-3.txt"}));
  // After the disconnect has already handled 102, its late end adds nothing but the watch's own
  // entry.
  third->release();
  EXPECT_EQ(events_until(f.processes.journal, "watch ended 102"), (std::vector<std::string>{"watch ended 102"}));
}

TEST(Commands, FailedStartsAreAnsweredAndLeaveNothingTracked) {
  Fixture f;
  f.serve({f.connect_line()});
  // Set after a successful start, so the second connect first stops pid 100 and then fails to
  // start a replacement.
  f.processes.fail_with = "The system cannot find the file specified. (os error 2)";
  EXPECT_EQ(f.serve({f.connect_line("openvpn")}),
            "{\"ok\":false,\"message\":\"Failed to start OpenVPN: The system cannot find the file specified. (os "
            "error 2)\",\"pid\":null}\n");
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}"}), kStopped);
  // The copies no OpenVPN was started on are gone too, and the log is closed.
  const auto events = f.processes.journal.take();
  // Only the last three events are fixed: the unused second copies are deleted, then the log is
  // closed.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(events.end() - 3, events.end()),
            (std::vector<std::string>{"delete C:\\copies\\profile-2.ovpn", "delete C:\\copies\\credentials-2.txt",
                                      "close log l.log"}));

  const std::vector<std::pair<std::string, std::string>> nul_cases = {
      {R"({"cmd":"connect","openvpn":"a\u0000b","config":"c","auth":"a","log":"l"})",
       "Failed to start OpenVPN: program path contains a NUL character"},
      {R"(["connect","o","c\u0000","a","l"])", "Failed to start OpenVPN: argument contains a NUL character"},
  };
  for (const auto& [request, message] : nul_cases) {
    EXPECT_EQ(f.serve({request}), "{\"ok\":false,\"message\":\"" + message + "\",\"pid\":null}\n");
  }
  EXPECT_TRUE(f.processes.journal.take().empty());
}

TEST(Commands, ReadFailuresAreAnswered) {
  Fixture f;
  ServiceLimits limits;
  // Shortened so the over-long row needs only 41 bytes.
  limits.max_request_line = 40;
  // Rows pair incoming pieces and a script tweak with the reply. They cover: a line split across
  // receives with CRLF; bytes after the first newline ignored; non-ASCII spaces around the JSON;
  // empty input; 30 spaces plus 11 letters, 41 bytes over the limit of 40; invalid UTF-8; a
  // receive that got nothing in time; a reset; and clone and blocking failures.
  const std::vector<std::tuple<std::vector<std::string>, std::function<void(FakeConnection::Shared&)>, std::string>>
      table = {
          {{"{\"cmd\":\"status\"}\n"}, {}, kStopped},
          {{"{\"cmd\":", "\"status\"}", "\r\n", "ignored"}, {}, kStopped},
          {{"{\"cmd\":\"status\"}\n{\"cmd\":\"disconnect\"}\n"}, {}, kStopped},
          {{"\xC2\xA0 {\"cmd\":\"status\"}\xE3\x80\x80"}, {}, kStopped},
          {{}, {}, "{\"ok\":false,\"message\":\"Invalid request JSON: EOF while parsing a value at line 1 column 0\",\"pid\":null}\n"},
          {{"{\"cmd\":\"status\"}  \n"}, {}, kStopped},
          {{std::string(30, ' '), std::string(11, 'x')}, {}, "{\"ok\":false,\"message\":\"Failed to read request: request line longer than 40 bytes\",\"pid\":null}\n"},
          {{"\xFF\n"}, {}, "{\"ok\":false,\"message\":\"Failed to read request: stream did not contain valid UTF-8\",\"pid\":null}\n"},
          {{}, [](FakeConnection::Shared& s) { s.chunks.push_back({true, 0, true, {}}); },
           "{\"ok\":false,\"message\":\"Failed to read request: no data received for 30 seconds\",\"pid\":null}\n"},
          {{}, [](FakeConnection::Shared& s) { s.chunks.push_back({false, 0, false, "Connection reset (os error 104)"}); },
           "{\"ok\":false,\"message\":\"Failed to read request: Connection reset (os error 104)\",\"pid\":null}\n"},
          {{"{}"}, [](FakeConnection::Shared& s) { s.clone_error = "no buffer space (os error 10055)"; },
           "{\"ok\":false,\"message\":\"Failed to clone stream: no buffer space (os error 10055)\",\"pid\":null}\n"},
          {{"{}"}, [](FakeConnection::Shared& s) { s.blocking_error = "bad socket (os error 10038)"; },
           "{\"ok\":false,\"message\":\"Failed to read request: bad socket (os error 10038)\",\"pid\":null}\n"},
      };
  for (const auto& [data, tweak, expected] : table) {
    EXPECT_EQ(f.serve(data, limits, tweak), expected);
  }
  // Exactly at the limit is fine.
  ServiceLimits roomy;
  // Limit 16, the length of {"cmd":"status"}. The line with its newline still passes, so the
  // newline does not count against the limit.
  roomy.max_request_line = std::string("{\"cmd\":\"status\"}").size();
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}, roomy), kStopped);
}

TEST(Commands, AClientTricklingBytesIsCutOffAtTheRequestLimit) {
  Fixture f;
  ServiceLimits limits;
  // The bound on the whole request, as opposed to the per-receive idle wait.
  limits.request_limit = std::chrono::milliseconds(150);
  // One byte per receive, each well inside the idle limit: only the bound
  // on the whole request ends it.
  std::vector<std::string> bytes(20, " ");
  // Twenty 20 ms receives of one space each would take about 400 ms. Since no line ever completes,
  // the 150 ms bound cuts the request off partway.
  auto slow = [](FakeConnection::Shared& s) { s.receive_delay = std::chrono::milliseconds(20); };
  EXPECT_EQ(f.serve(bytes, limits, slow),
            "{\"ok\":false,\"message\":\"Failed to read request: no complete request line within 150 "
            "milliseconds\",\"pid\":null}\n");
  // A request that completes in time is served as usual.
  EXPECT_EQ(f.serve({"{\"cmd\":", "\"status\"}\n"}, limits, slow), kStopped);
}

TEST(Commands, TheReplyIsFollowedByTheEndOfTheStreamAndWhatIsLeftIsRead) {
  Fixture f;
  ServiceLimits limits;
  limits.max_request_line = 40;
  // Both rows leave large pieces after the point where the reply is decided: 10000 bytes after an
  // over-long line, and 9000 after a complete status.
  const std::vector<std::pair<std::vector<std::string>, std::string>> table = {
      {{std::string(41, ' '), std::string(5000, 'x'), std::string(5000, 'y')},
       "{\"ok\":false,\"message\":\"Failed to read request: request line longer than 40 bytes\",\"pid\":null}\n"},
      {{"{\"cmd\":\"status\"}\n", std::string(9000, 'z')}, kStopped},
  };
  for (const auto& [data, expected] : table) {
    // Built directly rather than through serve, so the test can also inspect shut and the unread
    // pieces afterwards.
    auto shared = std::make_shared<FakeConnection::Shared>();
    for (const auto& d : data) shared->data.push_back(d);
    serve_connection(std::make_unique<FakeConnection>(shared), f.state, limits);
    EXPECT_EQ(shared->written, expected);
    EXPECT_TRUE(shared->shut);
    EXPECT_TRUE(shared->data.empty()) << shared->data.size() << " pieces left unread";
  }
}

TEST(Commands, APanicWhileLockedPoisonsTheStateForGood) {
  Fixture f;
  f.processes.throw_on_start = true;
  // The start throws while the state's lock is held, and the exception passes out of
  // serve_connection.
  EXPECT_THROW(f.serve({f.connect_line()}), std::runtime_error);
  f.processes.throw_on_start = false;
  std::string written = "unset";
  // The try/catch checks the panic's message. An answered status means the state was not poisoned
  // and fails the test.
  try {
    written = f.serve({"{\"cmd\":\"status\"}"});
    FAIL() << "status on a poisoned state answered " << written;
  } catch (const Panic& p) {
    EXPECT_STREQ(p.what(), "helper state poisoned");
  }
  EXPECT_THROW(f.serve({f.connect_line()}), Panic);
  // The stop path is poisoned as well, not only request handling.
  EXPECT_THROW(stop_openvpn(*f.state), Panic);
  // Requests that never take the lock are still answered.
  EXPECT_EQ(f.serve({"{\"cmd\":\"bogus\"}"}).rfind("{\"ok\":false,\"message\":\"Invalid request JSON: unknown variant", 0),
            0u);
}

TEST(Commands, AConnectStartsOnlyTheConfiguredProgram) {
  const std::string started_line = "{\"ok\":true,\"message\":\"OpenVPN started\",\"pid\":";
  // Any spelling of the configured program's file starts the configured path.
  for (const std::string program : {"C:\\ovpn\\openvpn.exe", "c:\\OVPN\\.\\OpenVPN.exe", "C:/ovpn//openvpn.exe", "openvpn",
                                    "OpenVPN.EXE"}) {
    // A fresh fixture for each spelling, so each accepted start is pid 100 with copies numbered 1.
    Fixture f;
    EXPECT_EQ(f.serve({f.connect_line(program)}).rfind(started_line, 0), 0u) << program;
    const auto events = f.processes.journal.take();
    // Two copies, the start and the log close; index 2 is the start.
    ASSERT_EQ(events.size(), 4u) << program;
    EXPECT_EQ(events[2].rfind("start C:\\ovpn\\openvpn.exe" + kPushFilters + " [--config]", 0), 0u) << program;
  }
  // Anything else is refused, and the OpenVPN that runs stays as it is.
  Fixture f;
  f.serve({f.connect_line()});
  f.processes.journal.take();
  // Other directories, a parent step inside the path, other names, the empty string, a bare
  // folder, a trailing separator and a relative folder path are all refused.
  for (const std::string program : {"C:\\other\\openvpn.exe", "C:\\ovpn\\x\\..\\openvpn.exe", "cmd.exe", "openvpn2",
                                    "", "C:\\ovpn\\", "C:\\ovpn\\openvpn.exe\\", "ovpn\\openvpn.exe"}) {
    // The expected reply is built with format_response_line, so backslashes in the echoed program
    // are escaped the same way as in the real reply.
    EXPECT_EQ(f.serve({f.connect_line(program)}),
              format_response_line(false, "Failed to start OpenVPN: program not allowed: " + program, std::nullopt))
        << program;
  }
  // Refusals make no copies and stop nothing, so pid 100 keeps running.
  EXPECT_TRUE(f.processes.journal.take().empty());
  EXPECT_EQ(f.serve({"[\"status\"]"}), "{\"ok\":true,\"message\":\"running\",\"pid\":100}\n");

  // Without a configured program nothing is ever started.
  FakeProcesses processes;
  FakeFiles files(processes.journal, &processes);
  // Built with no configured program.
  auto unconfigured = std::make_shared<HelperState>(processes, files, std::nullopt);
  for (const std::string program : {"openvpn", "C:\\ovpn\\openvpn.exe"}) {
    auto shared = std::make_shared<FakeConnection::Shared>();
    // A temporary fixture is used only to build the request line.
    shared->data.push_back(Fixture().connect_line(program));
    serve_connection(std::make_unique<FakeConnection>(shared), unconfigured);
    EXPECT_EQ(shared->written,
              "{\"ok\":false,\"message\":\"Failed to start OpenVPN: no OpenVPN program is configured\",\"pid\":null}\n");
  }
  // Nothing is copied or started for either spelling.
  EXPECT_TRUE(processes.journal.take().empty());
}

TEST(Commands, RefusedFilesAndProfilesStopAndStartNothing) {
  struct Case {
    std::string request;
    std::function<void(FakeFiles&)> setup;
    std::string message;
  };
  // The array form of connect. The program "openvpn" is one of the accepted spellings, so only the
  // file paths decide each row.
  auto connect = [](const std::string& config, const std::string& auth, const std::string& log) {
    return R"(["connect","openvpn",")" + config + R"(",")" + auth + R"(",")" + log + R"("])";
  };
  // Rows cover: empty paths; log names not ending in .log; form refusals; handle refusals; a
  // missing file; credentials over 4096 bytes; a profile over 1048576 bytes; and a profile
  // directive the service refuses. The doubled backslash-escaped quotes are how the quoted
  // directive name appears inside the JSON reply.
  const std::vector<Case> table = {
      {connect("", "a.txt", "l.log"), {}, "profile path is empty"},
      {connect("c.ovpn", "", "l.log"), {}, "credentials file path is empty"},
      {connect("c.ovpn", "a.txt", ""), {}, "log file path is empty"},
      {connect("c.ovpn", "a.txt", "l.txt"), {}, "log file not allowed: l.txt (its name does not end in .log)"},
      {connect("c.ovpn", "a.txt", "log"), {}, "log file not allowed: log (its name does not end in .log)"},
      {connect("c.ovpn", "a.txt", "l.log"), [](FakeFiles& f) { f.refusals["a.txt"] = "a path through a reparse point"; },
       "credentials file not allowed: a.txt (a path through a reparse point)"},
      {connect("c.ovpn", "a.txt", "l.log"), [](FakeFiles& f) { f.refusals["l.log"] = "a device or network path"; },
       "log file not allowed: l.log (a device or network path)"},
      {connect("c.ovpn", "a.txt", "l.log"), [](FakeFiles& f) { f.handle_refusals["c.ovpn"] = "not a regular file"; },
       "profile not allowed: c.ovpn (not a regular file)"},
      {connect("c.ovpn", "a.txt", "l.log"), [](FakeFiles& f) { f.handle_refusals["a.txt"] = "a symbolic link"; },
       "credentials file not allowed: a.txt (a symbolic link)"},
      {connect("c.ovpn", "a.txt", "l.log"),
       [](FakeFiles& f) { f.handle_refusals["l.log"] = "a file with more than one name"; },
       "log file not allowed: l.log (a file with more than one name)"},
      {connect("c.ovpn", "x.txt", "l.log"), {},
       "cannot read credentials file: The system cannot find the file specified. (os error 2)"},
      {connect("c.ovpn", "a.txt", "l.log"), [](FakeFiles& f) { f.contents["a.txt"] = std::string(4097, 'x'); },
       "credentials file not allowed: a.txt (larger than 4096 bytes)"},
      {connect("x.ovpn", "a.txt", "l.log"), {},
       "cannot read profile: The system cannot find the file specified. (os error 2)"},
      {connect("c.ovpn", "a.txt", "l.log"),
       [](FakeFiles& f) { f.contents["c.ovpn"] = std::string(1024 * 1024 + 1, '#'); },
       "profile too large: more than 1048576 bytes"},
      {connect("c.ovpn", "a.txt", "l.log"), [](FakeFiles& f) { f.contents["c.ovpn"] = "client\nmemstats C:\\\\x\n"; },
       "Refusing OpenVPN profile: the directive \\\"memstats\\\" on line 2 is not allowed."},
  };
  // Each row runs against a running pid 100. A refusal must leave the journal empty and status
  // still "running".
  for (const auto& c : table) {
    Fixture f;
    f.serve({f.connect_line()});
    f.processes.journal.take();
    if (c.setup) c.setup(f.files);
    EXPECT_EQ(f.serve({c.request}), "{\"ok\":false,\"message\":\"Failed to start OpenVPN: " + c.message + "\",\"pid\":null}\n");
    EXPECT_TRUE(f.processes.journal.take().empty()) << c.message;
    EXPECT_EQ(f.serve({"[\"status\"]"}), "{\"ok\":true,\"message\":\"running\",\"pid\":100}\n") << c.message;
  }
}

TEST(Clients, AClientThatCannotBeFoundIsRefusedInTheServicesStyle) {
  Fixture f;
  // The lookup error is answered in the usual reply form, and nothing is copied or started.
  EXPECT_EQ(f.serve({f.connect_line()}, {},
                    [](FakeConnection::Shared& s) { s.client_error = "no process holds the connection"; }),
            "{\"ok\":false,\"message\":\"Failed to identify the client: no process holds the connection\",\"pid\":null}\n");
  EXPECT_TRUE(f.processes.journal.take().empty());
}

// Connections served on threads of their own, each held in its reads
// until released; released and waited for at the latest when it goes.
class HeldConnections {
 public:
  // Each connection is served on its own thread with hold set, so its receives, and early-named
  // identification, wait until release.
  HeldConnections(Fixture& f, const ServiceLimits& limits, int count,
                  const std::function<void(FakeConnection::Shared&)>& tweak) {
    for (int k = 0; k < count; ++k) {
      auto s = std::make_shared<FakeConnection::Shared>();
      s->hold = true;
      tweak(*s);
      shared.push_back(s);
      // The thread captures f and limits by reference, so both must outlive this object. The
      // destructor joins the threads before they go.
      threads_.emplace_back([&f, s, &limits] { serve_connection(std::make_unique<FakeConnection>(s), f.state, limits); });
    }
  }
  ~HeldConnections() { release(); }
  // Clears hold under each connection's mutex before notifying, so no waiter misses the change.
  // The joinable check makes a second call, as from the destructor after an explicit release, do
  // nothing.
  void release() {
    for (auto& s : shared) {
      std::lock_guard<std::mutex> l(s->m);
      s->hold = false;
      s->cv.notify_all();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::vector<std::shared_ptr<FakeConnection::Shared>> shared;

 private:
  std::vector<std::thread> threads_;
};

TEST(Clients, UnidentifiedConnectionsShareOneBudgetAndAreClosedAtOnceAfterTheirRefusal) {
  Fixture f;
  ServiceLimits limits;
  // Two unidentified connections at once, whoever their client would be.
  limits.max_unidentified_connections = 2;
  const std::string refusal =
      "{\"ok\":false,\"message\":\"Failed to identify the client: no process holds it\",\"pid\":null}\n";
  // Refused at once, read once for a moment, and closed: no linger.
  auto shared = std::make_shared<FakeConnection::Shared>();
  shared->client_error = "no process holds it";
  shared->data.push_back("{\"cmd\":\"status\"}\n");
  // A refused lookup still reads once, with a 50 ms allowance, before answering and closing.
  serve_connection(std::make_unique<FakeConnection>(shared), f.state, limits);
  EXPECT_EQ(shared->written, refusal);
  EXPECT_EQ(shared->receive_limits, (std::vector<long long>{50}));
  // Two held in their last read take the whole budget, whoever they are.
  HeldConnections held(f, limits, 2, [](FakeConnection::Shared& s) { s.client_error = "no process holds it"; });
  ASSERT_TRUE(testing::eventually([&] { return f.state->unidentified.held("") == 2; }));
  // The next unidentified one is closed unread and unanswered; an identified client is served.
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}, limits, [](FakeConnection::Shared& s) { s.client_error = "gone"; }), "");
  // An identified client is served, and its slot is freed when it finishes.
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}, limits), kStopped);
  EXPECT_EQ(f.state->clients.held("S-1-5-21-1001"), 0u);
  held.release();
  for (auto& s : held.shared) EXPECT_EQ(s->written, refusal);
  EXPECT_EQ(f.state->unidentified.held(""), 0u);
  EXPECT_TRUE(f.processes.journal.take().empty());
}

TEST(Clients, OneClientHoldsAtMostItsLimitAndTheNextOfItIsClosedAtOnce) {
  Fixture f;
  ServiceLimits limits;
  // Three connections for one client key at a time.
  limits.max_connections_per_client = 3;
  // Three silent connections of one client, each holding its thread.
  HeldConnections held(f, limits, 3, [](FakeConnection::Shared& s) {
    s.client_key = "flooder";
    s.data.push_back("{\"cmd\":\"status\"}\n");
  });
  ASSERT_TRUE(testing::eventually([&] { return f.state->clients.held("flooder") == 3; }));
  // The next one of the same client: closed unread and unanswered.
  const std::string over = f.serve({"{\"cmd\":\"status\"}\n"}, limits, [](FakeConnection::Shared& s) {
    s.client_key = "flooder";
  });
  EXPECT_EQ(over, "");
  // Another client is served as usual.
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}, limits), kStopped);
  held.release();
  for (auto& shared : held.shared) EXPECT_EQ(shared->written, kStopped);
  EXPECT_EQ(f.state->clients.held("flooder"), 0u);
  // With the slots freed, the same client is served again.
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}, limits, [](FakeConnection::Shared& s) { s.client_key = "flooder"; }),
            kStopped);
}

TEST(Clients, AClientNamedBeforeItsSlowerIdentificationHoldsAtMostItsLimitThere) {
  Fixture f;
  ServiceLimits limits;
  // Named early, so admission is decided before the hold wait inside identify_client.
  const auto flooder = [](FakeConnection::Shared& s) {
    s.client_key = "uid 1000";
    s.named_early = true;
    s.data.push_back("{\"cmd\":\"status\"}\n");
  };
  // Eight connections of one account, held in the slower steps of identification.
  HeldConnections held(f, limits, 8, flooder);
  // With default limits, eight connections of one account are admitted and held in identification.
  ASSERT_TRUE(testing::eventually([&] { return f.state->clients.held("uid 1000") == 8; }));
  // The ninth is closed at once, unanswered, before those steps hold its
  // thread; one let into them would wait there until released below.
  auto ninth = std::make_shared<FakeConnection::Shared>();
  ninth->hold = true;
  flooder(*ninth);
  std::atomic<bool> ninth_done{false};
  std::thread ninth_thread([&] {
    serve_connection(std::make_unique<FakeConnection>(ninth), f.state, limits);
    ninth_done = true;
  });
  EXPECT_TRUE(testing::eventually([&] { return ninth_done.load(); }, std::chrono::milliseconds(3000)))
      << "the ninth connection waited in identification";
  {
    std::lock_guard<std::mutex> l(ninth->m);
    ninth->hold = false;
    ninth->cv.notify_all();
  }
  ninth_thread.join();
  // Refused before anything was read or answered.
  EXPECT_EQ(ninth->written, "");
  // Another client's status is answered meanwhile.
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}\n"}, limits), kStopped);
  held.release();
  for (auto& s : held.shared) EXPECT_EQ(s->written, kStopped);
  EXPECT_EQ(f.state->clients.held("uid 1000"), 0u);
}

TEST(Clients, AConnectWhoseFilesAreHeldIsAnsweredAtItsDeadlineAndFreed) {
  Fixture f;
  ServiceLimits limits;
  // How long a connect waits for the client's files to be read.
  limits.connect_files_limit = std::chrono::milliseconds(200);
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  // Blocks every read on the reading thread until the test releases it, so the files are not read
  // within the 200 ms allowance.
  f.files.hold_reads = [&] {
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return released; });
  };
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(f.serve({f.connect_line()}, limits),
            "{\"ok\":false,\"message\":\"Failed to start OpenVPN: the client's files were not read within 200 "
            "milliseconds\",\"pid\":null}\n");
  // The reply comes near the deadline, not after the held read, which is not released until below.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  // The connection is gone; the read it started still holds one of the
  // client's slots, and nothing was stopped or started.
  EXPECT_EQ(f.state->clients.held("S-1-5-21-1001"), 1u);
  EXPECT_TRUE(f.processes.journal.take().empty());
  {
    std::lock_guard<std::mutex> l(m);
    released = true;
  }
  cv.notify_all();
  // The late read of a refused connect opens no log and makes no copies,
  // and nothing is started from it.
  ASSERT_TRUE(testing::eventually([&] { return f.state->clients.held("S-1-5-21-1001") == 0; }));
  EXPECT_TRUE(f.processes.journal.take().empty());
  // A connect refused at its deadline never opens the log, so the log is never truncated.
  EXPECT_EQ(f.files.outputs, 0u);  // the log was never opened, so never emptied
  EXPECT_EQ(f.serve({"[\"status\"]\n"}), kStopped);
}

TEST(ControlHandler, AnswersEveryCodeAsTheServiceManagerExpects) {
  Fixture f;
  // The stop flag and the state the handler acts on.
  ControlHandlerContext ctx{std::make_shared<std::atomic<bool>>(false), f.state};
  // Every code other than interrogate, stop and shutdown is answered as not implemented.
  for (std::uint32_t code : {2u, 3u, 6u, 7u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 32u, 128u, 255u, 999u}) {
    EXPECT_EQ(handle_service_control(code, 0, nullptr, ctx), kErrorCallNotImplemented) << code;
  }
  int dummy = 0;
  // Interrogate succeeds whatever its arguments, and does not set the stop flag.
  EXPECT_EQ(handle_service_control(kControlInterrogate, 7, &dummy, ctx), kNoError);
  EXPECT_FALSE(ctx.stop_requested->load());
  f.serve({f.connect_line()});
  f.processes.journal.take();
  // Stop sets the flag and runs the whole stop sequence before returning, so its events are in the
  // journal right away.
  EXPECT_EQ(handle_service_control(kControlStop, 0, nullptr, ctx), kNoError);
  EXPECT_TRUE(ctx.stop_requested->load());
  EXPECT_EQ(f.processes.journal.take(),
            (std::vector<std::string>{"kill_tree 100", "terminate 100", "wait 100", "close 100",
                                      "delete C:\\copies\\profile-1.ovpn", "delete C:\\copies\\credentials-1.txt"}));
  // A shutdown after the stop finds nothing to stop.
  EXPECT_EQ(handle_service_control(kControlShutdown, 1, &dummy, ctx), kNoError);
  EXPECT_TRUE(f.processes.journal.take().empty());
}

TEST(ControlHandler, ShutdownActsLikeStopAndNoConnectStartsAfterwards) {
  Fixture f;
  ControlHandlerContext ctx{std::make_shared<std::atomic<bool>>(false), f.state};
  EXPECT_EQ(handle_service_control(kControlShutdown, 0, nullptr, ctx), kNoError);
  EXPECT_TRUE(ctx.stop_requested->load());
  // After a shutdown, a connect still reads and copies its files but refuses to start. The copies
  // are then deleted and the log closed.
  EXPECT_EQ(f.serve({f.connect_line()}),
            "{\"ok\":false,\"message\":\"Failed to start OpenVPN: the service is stopping\",\"pid\":null}\n");
  // Nothing started, and the copies made for it are gone.
  EXPECT_EQ(f.processes.journal.take(),
            (std::vector<std::string>{"copy C:\\copies\\profile-1.ovpn [remote vpn.example 1194\n]",
                                      "copy C:\\copies\\credentials-1.txt [u\np\n]",
                                      "delete C:\\copies\\profile-1.ovpn", "delete C:\\copies\\credentials-1.txt",
                                      "close log l.log"}));
  EXPECT_EQ(f.serve({"{\"cmd\":\"status\"}"}), kStopped);
}

// Accept returns the scripted kinds in order, then WouldBlock forever. Each Accepted gives a fresh
// connection carrying request_line, hold_connections and files, which the test keeps in
// connections.
class ScriptedListener : public Listener {
 public:
  std::optional<std::string> set_nonblocking() override { return nonblocking_error; }
  AcceptResult accept() override {
    std::lock_guard<std::mutex> l(m);
    // Counts every call, including WouldBlock and Failed ones, so tests can see whether the loop
    // accepted again.
    ++accepts;
    AcceptResult r;
    if (script.empty()) {
      r.kind = AcceptResult::Kind::WouldBlock;
      return r;
    }
    r.kind = script.front();
    script.pop_front();
    if (r.kind == AcceptResult::Kind::Accepted) {
      auto s = std::make_shared<FakeConnection::Shared>();
      s->data.push_back(request_line);
      s->hold = hold_connections;
      s->files = files;
      connections.push_back(s);
      r.connection = std::make_unique<FakeConnection>(s);
    }
    return r;
  }
  std::mutex m;
  std::deque<AcceptResult::Kind> script;
  std::vector<std::shared_ptr<FakeConnection::Shared>> connections;
  int accepts = 0;
  bool hold_connections = false;
  class FakeFiles* files = nullptr;
  std::string request_line = "{\"cmd\":\"status\"}\n";
  std::optional<std::string> nonblocking_error;
};

// Records each requested duration and sets stop on the stop_after-th sleep. It really sleeps only
// 1 ms, so connection threads get to run.
class CountingSleeper : public Sleeper {
 public:
  CountingSleeper(std::atomic<bool>& stop, int stop_after) : stop_(stop), stop_after_(stop_after) {}
  void sleep(std::chrono::milliseconds d) override {
    {
      std::lock_guard<std::mutex> l(m);
      sleeps.push_back(d.count());
      // Stop is set during the sleep that reaches the count, so the loop sees it when it next
      // checks.
      if (static_cast<int>(sleeps.size()) >= stop_after_) stop_.store(true);
    }
    std::this_thread::sleep_for(1ms);
  }
  std::mutex m;
  std::vector<long long> sleeps;

 private:
  std::atomic<bool>& stop_;
  int stop_after_;
};

class CollectingDiagnostics : public Diagnostics {
 public:
  // Collects each diagnostic line under the lock, since connection threads and the loop may write
  // at once.
  void write_line(std::string_view line) override {
    std::lock_guard<std::mutex> l(m);
    lines.emplace_back(line);
  }
  std::mutex m;
  std::vector<std::string> lines;
};

using testing::eventually;

TEST(AcceptLoop, SleepsByOutcomeAndServesEveryConnection) {
  Fixture f;
  ScriptedListener listener;
  // Accepted turns involve no sleep. Given the expected sleeps, WouldBlock backs off 150 ms and
  // Failed 500 ms, and the emptied script then adds a third WouldBlock, which sets stop.
  listener.script = {AcceptResult::Kind::Accepted, AcceptResult::Kind::Accepted, AcceptResult::Kind::WouldBlock,
                     AcceptResult::Kind::Failed, AcceptResult::Kind::Accepted};
  std::atomic<bool> stop{false};
  CountingSleeper sleeper(stop, 3);
  CollectingDiagnostics diag;
  run_accept_loop(listener, stop, f.state, sleeper, diag);
  EXPECT_EQ(sleeper.sleeps, (std::vector<long long>{150, 500, 150}));
  // Exactly one connection per Accepted, each answered with kStopped on its own thread.
  ASSERT_EQ(listener.connections.size(), 3u);
  for (auto& c : listener.connections) {
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> l(c->m);
      return c->written == kStopped;
    }));
  }
}

TEST(AcceptLoop, LeavesClientsQueuedWhileTheThreadCapIsReached) {
  Fixture f;
  ScriptedListener listener;
  // Held connections keep their threads busy for as long as the loop runs.
  listener.hold_connections = true;
  listener.script = {AcceptResult::Kind::Accepted, AcceptResult::Kind::Accepted};
  std::atomic<bool> stop{false};
  CountingSleeper sleeper(stop, 20);
  CollectingDiagnostics diag;
  ServiceLimits limits;
  // With one thread allowed and that thread held, the loop must not accept the second scripted
  // connection.
  limits.max_connection_threads = 1;
  run_accept_loop(listener, stop, f.state, sleeper, diag, limits);
  EXPECT_EQ(listener.accepts, 1);
  // Released only after the loop has returned, so the single connection can finish.
  for (auto& c : listener.connections) {
    {
      std::lock_guard<std::mutex> l(c->m);
      c->hold = false;
    }
    c->cv.notify_all();
  }
  ASSERT_EQ(listener.connections.size(), 1u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(listener.connections[0]->m);
    return listener.connections[0]->written == kStopped;
  }));
}

// Fails the first `failures` thread starts with `error`, then starts real threads.
class FlakyThreads : public ThreadStarter {
 public:
  FlakyThreads(int failures, std::function<void()> error) : failures_(failures), error_(std::move(error)) {}
  // Each failing call uses up one of the failures and runs error_, which throws. Later calls start
  // real threads through std_threads().
  void start_detached(std::function<void()> body) override {
    if (failures_ > 0) {
      --failures_;
      error_();
    }
    std_threads().start_detached(std::move(body));
  }

 private:
  int failures_;
  std::function<void()> error_;
};

TEST(AcceptLoop, AConnectionWhoseThreadCannotStartWaitsAndIsServed) {
  // Two kinds of failure to start a thread: allocation failure and a system error asking to try
  // again.
  const std::vector<std::pair<std::string, std::function<void()>>> failures = {
      {"std::bad_alloc", [] { throw std::bad_alloc(); }},
      {"Resource temporarily unavailable",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }},
  };
  for (const auto& [what, error] : failures) {
    Fixture f;
    ScriptedListener listener;
    listener.script = {AcceptResult::Kind::Accepted};
    std::atomic<bool> stop{false};
    CountingSleeper sleeper(stop, 4);
    CollectingDiagnostics diag;
    // The first two thread starts fail and the third succeeds.
    FlakyThreads threads(2, error);
    EXPECT_NO_THROW(run_accept_loop(listener, stop, f.state, sleeper, diag, {}, threads));
    // The two failed starts each backed off; the waiting connection was
    // started before anything else was accepted.
    ASSERT_GE(sleeper.sleeps.size(), 2u);
    // Each failed start backed off 500 ms, and the same connection was retried rather than
    // dropped.
    EXPECT_EQ(std::vector<long long>(sleeper.sleeps.begin(), sleeper.sleeps.begin() + 2),
              (std::vector<long long>{500, 500}));
    ASSERT_EQ(listener.connections.size(), 1u);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard<std::mutex> l(listener.connections[0]->m);
      return listener.connections[0]->written == kStopped;
    })) << what;
    // Two failures gave a single diagnostic line, which starts with the service's prefix.
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0].rfind("[quelmar-vpn-helper-windows] failed to start connection thread: ", 0), 0u);
    // The line carries the exception's own text.
    EXPECT_NE(diag.lines[0].find(what), std::string::npos) << diag.lines[0];
  }
}

// Sleeps a fifth of each asked-for time for real, and ends the loop after `stop_after` sleeps.
class ShortSleeper : public Sleeper {
 public:
  ShortSleeper(std::atomic<bool>& stop, int stop_after) : stop_(stop), left_(stop_after) {}
  void sleep(std::chrono::milliseconds d) override {
    // A 500 ms back-off costs 100 ms of real time.
    std::this_thread::sleep_for(d / 5);
    // Sets stop on the stop_after-th sleep.
    if (--left_ == 0) stop_.store(true);
  }

 private:
  std::atomic<bool>& stop_;
  int left_;
};

TEST(AcceptLoop, TheRequestTimeStartsWithTheConnectionsThread) {
  Fixture f;
  ScriptedListener listener;
  listener.script = {AcceptResult::Kind::Accepted};
  std::atomic<bool> stop{false};
  // Two failed thread starts: 200 ms pass between accept and the thread.
  ShortSleeper sleeper(stop, 6);
  CollectingDiagnostics diag;
  FlakyThreads threads(2, [] { throw std::bad_alloc(); });
  ServiceLimits limits;
  limits.request_limit = std::chrono::milliseconds(150);
  run_accept_loop(listener, stop, f.state, sleeper, diag, limits, threads);
  ASSERT_EQ(listener.connections.size(), 1u);
  std::string written;
  EXPECT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(listener.connections[0]->m);
    written = listener.connections[0]->written;
    return !written.empty();
  }));
  EXPECT_EQ(written, kStopped);
}

class FakeNetwork : public Network {
 public:
  // Records the backlog it was asked for. It fails with error when set, and otherwise hands over
  // the scripted listener.
  ListenResult listen(int backlog) override {
    this->backlog = backlog;
    ListenResult r;
    if (!error.empty()) {
      r.error = error;
      return r;
    }
    r.listener = std::move(listener);
    return r;
  }
  std::unique_ptr<ScriptedListener> listener = std::make_unique<ScriptedListener>();
  std::string error;
  int backlog = 0;
};

class FakeReporter : public StatusReporter {
 public:
  explicit FakeReporter(Journal& j) : j_(j) {}
  // Both reports are journaled into the host's statuses, and each returns the error configured for
  // it.
  std::optional<std::string> report_running() override {
    j_.add("running");
    return running_error;
  }
  std::optional<std::string> report_stopped() override {
    j_.add("stopped");
    return stopped_error;
  }
  std::optional<std::string> running_error, stopped_error;

 private:
  Journal& j_;
};

class FakeHost : public ServiceHost {
 public:
  // With registration_error set, no reporter and no context are kept. Otherwise the context is
  // stored so sleepers can call the real control handler through it.
  std::unique_ptr<StatusReporter> register_control_handler(std::unique_ptr<ControlHandlerContext> c,
                                                           std::string& error) override {
    if (!registration_error.empty()) {
      error = registration_error;
      return nullptr;
    }
    context = std::move(c);
    auto r = std::make_unique<FakeReporter>(statuses);
    r->running_error = running_error;
    r->stopped_error = stopped_error;
    return r;
  }
  Network& network() override { return net; }
  std::string listen_address() override { return kListenAddress; }
  ProcessControl& processes() override { return procs; }
  ConnectFiles& files() override { return fake_files; }
  // The same configured program as the fixtures use, so connects through the host start it.
  std::optional<std::string> openvpn_program() override { return kConfiguredProgram; }
  Sleeper& sleeper() override { return *sleep; }
  Diagnostics& diagnostics() override { return diag; }

  Journal statuses;
  FakeNetwork net;
  FakeProcesses procs;
  FakeFiles fake_files{procs.journal, &procs};
  // The stop flag of the default sleeper. With a million sleeps before it is set, tests that need
  // the loop to end replace the sleeper.
  std::atomic<bool> unused{false};
  std::unique_ptr<Sleeper> sleep = std::make_unique<CountingSleeper>(unused, 1000000);
  CollectingDiagnostics diag;
  std::unique_ptr<ControlHandlerContext> context;
  std::string registration_error;
  std::optional<std::string> running_error, stopped_error;
};

class StopAfterSleeps : public Sleeper {
 public:
  // On the n-th sleep it sends stop through the real handler, as the service manager would. It
  // relies on the context stored by register_control_handler.
  StopAfterSleeps(FakeHost& h, int n) : h_(h), n_(n) {}
  void sleep(std::chrono::milliseconds) override {
    if (--n_ == 0) handle_service_control(kControlStop, 0, nullptr, *h_.context);
  }

 private:
  FakeHost& h_;
  int n_;
};

TEST(ServiceMain, ReportsRunningThenStoppedAroundTheAcceptLoop) {
  FakeHost host;
  // The third sleep of the accept loop sends stop.
  host.sleep = std::make_unique<StopAfterSleeps>(host, 3);
  run_helper_service(host);
  EXPECT_EQ(host.statuses.take(), (std::vector<std::string>{"running", "stopped"}));
  // The service prepares its folder exactly once, and nothing else touches processes or files.
  EXPECT_EQ(host.procs.journal.take(), (std::vector<std::string>{"prepare"}));
  // The backlog the service listens with.
  EXPECT_EQ(host.net.backlog, 128);
  EXPECT_TRUE(host.diag.lines.empty());
  EXPECT_TRUE(host.context->stop_requested->load());
}

// Once the connection's OpenVPN runs, the loop is ended by `end`.
class EndAfterConnect : public Sleeper {
 public:
  EndAfterConnect(FakeHost& h, std::function<void(FakeHost&)> end) : h_(h), end_(std::move(end)) {}
  void sleep(std::chrono::milliseconds) override {
    // Takes each batch of events, so the started connect's events do not remain for the test.
    // Afterwards the journal holds only what the ending caused.
    auto events = h_.procs.journal.take();
    // The log is closed last, once OpenVPN has been started with it.
    started_ = started_ || std::any_of(events.begin(), events.end(), [](const std::string& e) {
                 return e.rfind("close log ", 0) == 0;
               });
    // Ends the loop anyway if the connect never gets that far.
    if (started_ || ++sleeps_ == 5000) end_(h_);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  FakeHost& h_;
  std::function<void(FakeHost&)> end_;
  bool started_ = false;
  int sleeps_ = 0;
};

TEST(ServiceMain, NoOpenvpnOutlivesTheServiceMainWhicheverWayItEnds) {
  const std::vector<std::pair<std::string, std::function<void(FakeHost&)>>> ways_out = {
      // The flag alone, without the control handler's own stop.
      {"stop flag", [](FakeHost& h) { h.context->stop_requested->store(true); }},
      // A failure that leaves the accept loop (out of memory).
      {"exception", [](FakeHost&) { throw std::bad_alloc(); }},
  };
  for (const auto& [name, end] : ways_out) {
    FakeHost host;
    // One connection whose request is a connect in array form.
    host.net.listener->script = {AcceptResult::Kind::Accepted};
    host.net.listener->request_line = R"(["connect","openvpn","c.ovpn","a.txt","l.log"])" "\n";
    // Without files, the connection's reads would fail with "no files".
    host.net.listener->files = &host.fake_files;
    host.sleep = std::make_unique<EndAfterConnect>(host, end);
    // The exception path may leave run_helper_service with bad_alloc. Catching it keeps the check
    // below to the stop events alone.
    try {
      run_helper_service(host);
    } catch (const std::bad_alloc&) {
    }
    const auto events = host.procs.journal.take();
    // Whichever way the loop ended, pid 100 went through the full stop sequence and its copies
    // were deleted.
    EXPECT_EQ(events, (std::vector<std::string>{"kill_tree 100", "terminate 100", "wait 100", "close 100",
                                                "delete C:\\copies\\profile-1.ovpn",
                                                "delete C:\\copies\\credentials-1.txt"}))
        << name;
  }
}

TEST(ServiceMain, FailuresAreWrittenWithTheirPrefix) {
  {
    FakeHost host;
    // Registration fails, so there is no reporter: no status is reported and only the failure line
    // is written.
    host.registration_error = "IO error in winapi call";
    run_helper_service(host);
    EXPECT_TRUE(host.statuses.take().empty());
    EXPECT_EQ(host.diag.lines,
              (std::vector<std::string>{"[quelmar-vpn-helper-windows] service failed: IO error in winapi call\n"}));
  }
  {
    FakeHost host;
    // A failed running report is written once, and no stopped status follows it.
    host.running_error = "IO error in winapi call";
    run_helper_service(host);
    EXPECT_EQ(host.statuses.take(), (std::vector<std::string>{"running"}));
    EXPECT_EQ(host.diag.lines.size(), 1u);
  }
  {
    FakeHost host;
    // A failed listen is written with the listen address, and the service still reports stopped.
    // The stopped report's own failure adds a second line.
    host.net.error = "Only one usage of each socket address is normally permitted. (os error 10048)";
    host.stopped_error = "IO error in winapi call";
    run_helper_service(host);
    EXPECT_EQ(host.statuses.take(), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(host.diag.lines,
              (std::vector<std::string>{
                  "[quelmar-vpn-helper-windows] failed to bind 127.0.0.1:49877: Only one usage of each socket address "
                  "is normally permitted. (os error 10048)\n",
                  "[quelmar-vpn-helper-windows] service failed: IO error in winapi call\n"}));
  }
  {
    // A folder the service cannot make its own: said once, and connects are refused by the copies.
    FakeHost host;
    // A folder failure is written once, and the service keeps serving until the first sleep sends
    // stop.
    host.fake_files.prepare_error = "the service's folder C:\\x is a reparse point";
    host.sleep = std::make_unique<StopAfterSleeps>(host, 1);
    run_helper_service(host);
    EXPECT_EQ(host.diag.lines, (std::vector<std::string>{"[quelmar-vpn-helper-windows] connects will be refused: the "
                                                         "service's folder C:\\x is a reparse point\n"}));
  }
  {
    FakeHost host;
    // The listener cannot be made nonblocking. The failure is written, and the service reports
    // running and then stopped.
    host.net.listener->nonblocking_error = "bad (os error 1)";
    run_helper_service(host);
    EXPECT_EQ(host.statuses.take(), (std::vector<std::string>{"running", "stopped"}));
    EXPECT_EQ(host.diag.lines,
              (std::vector<std::string>{"[quelmar-vpn-helper-windows] failed to set listener nonblocking: bad (os error 1)\n"}));
  }
}

}  // namespace
}  // namespace qvh
