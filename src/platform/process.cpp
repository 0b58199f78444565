#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

extern char** environ;

namespace qvpn {

namespace {

std::string sys_text(int err) { return std::strerror(err); }

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  switch (info.si_code) {
    case CLD_EXITED:
      st.exited = true;
      st.code = info.si_status;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      st.signal = info.si_status;
      break;
    default:
      break;
  }
  return st;
}

ExitStatus failed_wait(int err) {
  ExitStatus st;
  st.wait_failed = true;
  st.wait_error = sys_text(err);
  return st;
}

// Moves a descriptor above the standard three so that the dup2 actions for
// stdin/stdout/stderr can never overwrite one another's source.
Result<UniqueFd> above_stdio(UniqueFd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Err(sys_text(errno));
  return UniqueFd(moved);
}

struct Pipe {
  UniqueFd read;   // ours: close-on-exec, non-blocking
  UniqueFd write;  // the child's: close-on-exec here, dup2'ed onto 1 or 2 there
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(sys_text(errno));
  UniqueFd r(fds[0]);
  UniqueFd w(fds[1]);
  // Only our end is non-blocking: the child gets an ordinary blocking pipe.
  int fl = ::fcntl(r.get(), F_GETFL);
  if (fl < 0 || ::fcntl(r.get(), F_SETFL, fl | O_NONBLOCK) != 0) return Err(sys_text(errno));
  auto w2 = above_stdio(std::move(w));
  if (!w2) return Err(w2.error());
  return Pipe{std::move(r), std::move(*w2)};
}

class SpawnActions {
 public:
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  bool ok_ = false;
};

// Everything a Child shares with its waits and its background reaper.
struct ChildState {
  asio::any_io_executor ex;
  pid_t pid = -1;
  UniqueFd pidfd;
  bool kill_on_drop = false;

  std::mutex mu;  // guards everything below, and every reap
  std::optional<ExitStatus> status;
  UniqueFd out;
  UniqueFd err;

  // Reaps without blocking if the process has ended. Caller holds mu.
  // Returns true once a status is stored.
  bool reap_nohang_locked() {
    if (status) return true;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG) != 0) {
      if (errno == EINTR) return false;
      status = failed_wait(errno);
      return true;
    }
    if (info.si_pid == 0) return false;
    status = status_from(info);
    return true;
  }

  // Blocks this thread until the process has ended, then reaps it. The
  // blocking part runs without the lock so that signal() and try_wait() from
  // other threads are never held up by it. poll, not a blocking waitid: an
  // asio wait on a duplicate of the pidfd makes it non-blocking, and waitid
  // then returns EAGAIN at once.
  void reap_blocking() {
    for (;;) {
      {
        std::lock_guard lk(mu);
        if (reap_nohang_locked()) return;
      }
      pollfd p{pidfd.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }
};

}  // namespace

struct Child::State : ChildState {};

Child::Child(std::shared_ptr<State> s) : s_(std::move(s)) {}

Child::Child(Child&&) noexcept = default;

namespace {

void release_state(std::shared_ptr<ChildState> st);

}  // namespace

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    if (s_) release_state(std::move(s_));
    s_ = std::move(o.s_);
  }
  return *this;
}

Child::~Child() {
  if (s_) release_state(std::move(s_));
}

namespace {

void release_state(std::shared_ptr<ChildState> st) {
  {
    std::lock_guard lk(st->mu);
    // Nobody reads these any more; a child still writing gets EPIPE instead of
    // blocking on a full pipe forever.
    st->out.reset();
    st->err.reset();
    if (st->reap_nohang_locked()) return;
    if (st->kill_on_drop) ::pidfd_send_signal(st->pidfd.get(), SIGKILL, nullptr, 0);
  }
  if (st->kill_on_drop) {
    st->reap_blocking();
    return;
  }
  try {
    std::thread([st] { st->reap_blocking(); }).detach();
  } catch (...) {
    // No thread to spare: the process stays a zombie until we exit, which is
    // still better than reaping other people's children with waitpid(-1).
  }
}

asio::awaitable<ExitStatus> wait_on(std::shared_ptr<ChildState> st) {
  for (;;) {
    {
      std::lock_guard lk(st->mu);
      if (st->reap_nohang_locked()) co_return *st->status;
    }
    // A descriptor of its own per wait: concurrent waits from several threads
    // never share an asio object, and cancelling one leaves the pidfd intact.
    int dup = ::fcntl(st->pidfd.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) {
      int e = errno;
      std::lock_guard lk(st->mu);
      if (st->reap_nohang_locked()) co_return *st->status;
      co_return failed_wait(e);
    }
    asio::posix::stream_descriptor sd(st->ex, dup);
    auto [ec] = co_await sd.async_wait(asio::posix::stream_descriptor::wait_read,
                                       asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
    if (ec) {
      std::lock_guard lk(st->mu);
      if (st->reap_nohang_locked()) co_return *st->status;
      co_return failed_wait(ec.value());
    }
  }
}

}  // namespace

namespace {

// The default dispositions and an empty mask for the child, whatever this
// process ignores or blocks (SIGPIPE in particular).
sigset_t every_signal() {
  sigset_t all;
  sigfillset(&all);
  // glibc's sigfillset leaves out its two internal signals (32 and 33), and its
  // posix_spawn then sets them to SIG_IGN in the child, which survives exec.
  // Mark them in the set directly so that they get SIG_DFL like every other.
  constexpr size_t kBits = 8 * sizeof(all.__val[0]);
  for (unsigned sig : {32u, 33u}) all.__val[(sig - 1) / kBits] |= 1UL << ((sig - 1) % kBits);
  return all;
}

Result<pid_t> start_with_posix_spawn(const SpawnOptions& opts, const std::optional<Pipe>& out_pipe,
                                     const std::optional<Pipe>& err_pipe, char** argv,
                                     char** env) {
  SpawnActions fa;
  SpawnAttr attr;
  if (!fa.ok() || !attr.ok()) return Err(sys_text(ENOMEM));

  if (opts.stdin_mode == StdinMode::Null) {
    if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)) {
      return Err(sys_text(rc));
    }
  }
  auto plan_output = [&](OutputMode mode, int target, const std::optional<Pipe>& p) -> Status {
    switch (mode) {
      case OutputMode::Inherit:
        return {};
      case OutputMode::Null:
        if (int rc = ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0)) {
          return Err(sys_text(rc));
        }
        return {};
      case OutputMode::Pipe:
        if (int rc = ::posix_spawn_file_actions_adddup2(fa.get(), p->write.get(), target)) {
          return Err(sys_text(rc));
        }
        return {};
    }
    return {};
  };
  if (auto s = plan_output(opts.stdout_mode, 1, out_pipe); !s) return Err(s.error());
  if (auto s = plan_output(opts.stderr_mode, 2, err_pipe); !s) return Err(s.error());
  // Whatever else is open here (ours or a library's, with or without
  // close-on-exec) stays out of the child.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3)) return Err(sys_text(rc));

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t all = every_signal();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (opts.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  if (int rc = ::posix_spawnattr_setflags(attr.get(), flags)) return Err(sys_text(rc));
  if (int rc = ::posix_spawnattr_setsigmask(attr.get(), &empty)) return Err(sys_text(rc));
  if (int rc = ::posix_spawnattr_setsigdefault(attr.get(), &all)) return Err(sys_text(rc));
  if (opts.new_process_group && !opts.new_session) {
    if (int rc = ::posix_spawnattr_setpgroup(attr.get(), 0)) return Err(sys_text(rc));
  }

  pid_t pid = -1;
  const bool search = opts.program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, opts.program.c_str(), fa.get(), attr.get(), argv, env)
                  : ::posix_spawn(&pid, opts.program.c_str(), fa.get(), attr.get(), argv, env);
  if (rc != 0) return Err(sys_text(rc));
  return pid;
}

// The kernel sends the parent-death signal when the thread that forked the
// child ends, not the process; a pool thread may end before the program does.
// So such children are forked from one thread that lives as long as the
// process (never joined; its state is never freed). It keeps every signal
// blocked, so that the child starts with them blocked too and no handler of
// ours can run in it before its exec.
class LifelongForker {
 public:
  // Runs `job` on that thread and waits for it. One job at a time.
  static void run(const std::function<void()>& job) {
    static std::mutex* const mu = new std::mutex;
    static LifelongForker* current = nullptr;
    std::lock_guard serial(*mu);
    // A forked copy of this process has no such thread: it makes its own.
    if (!current || current->owner_ != ::getpid()) current = new LifelongForker;
    current->run_here(job);
  }

 private:
  LifelongForker() : owner_(::getpid()) {
    std::thread([this] { loop(); }).detach();
  }

  void run_here(const std::function<void()>& job) {
    std::unique_lock lk(m_);
    job_ = &job;
    done_ = false;
    cv_.notify_all();
    cv_.wait(lk, [this] { return done_; });
  }

  void loop() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lk(m_);
    for (;;) {
      cv_.wait(lk, [this] { return job_ != nullptr; });
      (*job_)();
      job_ = nullptr;
      done_ = true;
      cv_.notify_all();
    }
  }

  const pid_t owner_;
  std::mutex m_;
  std::condition_variable cv_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false;
};

// Opens /dev/null above the standard three, close-on-exec, for the child to
// take onto one of them.
Result<UniqueFd> open_null(int flags) {
  int fd = ::open("/dev/null", flags | O_CLOEXEC);
  if (fd < 0) return Err(sys_text(errno));
  return above_stdio(UniqueFd(fd));
}

[[noreturn]] void report_and_exit(int report, int err) {
  while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// What the forked child does before its exec: only system calls, since it is
// a copy of a threaded process. An error number goes back on `report`.
[[noreturn]] void become_program(const SpawnOptions& opts, pid_t parent, int in_fd, int out_fd,
                                 int err_fd, int report, const char* path, char** argv,
                                 char** env) {
  auto fail = [report](int err) { report_and_exit(report, err); };
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail(errno);
  // The parent died before the signal was set: nobody is left to end this one.
  if (::getppid() != parent) ::_exit(127);

  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) (void)::sigaction(sig, &dfl, nullptr);
  }
  if (opts.new_session) {
    if (::setsid() < 0) fail(errno);
  } else if (opts.new_process_group) {
    if (::setpgid(0, 0) != 0) fail(errno);
  }
  // Every source lies above 2 (above_stdio), so no dup2 overwrites another's.
  if (in_fd >= 0 && ::dup2(in_fd, 0) < 0) fail(errno);
  if (out_fd >= 0 && ::dup2(out_fd, 1) < 0) fail(errno);
  if (err_fd >= 0 && ::dup2(err_fd, 2) < 0) fail(errno);
  // Everything above stderr goes, save the report pipe (close-on-exec).
  if (report > 3) (void)::close_range(3, static_cast<unsigned>(report) - 1, 0);
  (void)::close_range(static_cast<unsigned>(report) + 1, ~0U, 0);

  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  ::execve(path, argv, env);
  report_and_exit(report, errno);
}

Result<pid_t> start_ending_with_program(const SpawnOptions& opts,
                                        const std::optional<Pipe>& out_pipe,
                                        const std::optional<Pipe>& err_pipe, char** argv,
                                        char** env) {
  // Looked up here as posix_spawnp would: the child calls nothing but the
  // system.
  std::optional<std::string> path = find_in_path(opts.program);
  if (!path) return Err(sys_text(ENOENT));

  UniqueFd null_in, null_out, null_err;
  if (opts.stdin_mode == StdinMode::Null) {
    auto fd = open_null(O_RDONLY);
    if (!fd) return Err(fd.error());
    null_in = std::move(*fd);
  }
  auto target = [&](OutputMode mode, const std::optional<Pipe>& p, UniqueFd& null) -> Result<int> {
    if (mode == OutputMode::Pipe) return p->write.get();
    if (mode == OutputMode::Inherit) return -1;
    auto fd = open_null(O_WRONLY);
    if (!fd) return Err(fd.error());
    null = std::move(*fd);
    return null.get();
  };
  auto out_fd = target(opts.stdout_mode, out_pipe, null_out);
  if (!out_fd) return Err(out_fd.error());
  auto err_fd = target(opts.stderr_mode, err_pipe, null_err);
  if (!err_fd) return Err(err_fd.error());

  int report_fds[2];
  if (::pipe2(report_fds, O_CLOEXEC) != 0) return Err(sys_text(errno));
  UniqueFd report_read(report_fds[0]);
  UniqueFd report_write(report_fds[1]);

  const pid_t parent = ::getpid();
  pid_t pid = -1;
  int fork_error = 0;
  LifelongForker::run([&] {
    pid = ::fork();
    if (pid == 0) {
      become_program(opts, parent, null_in.get(), *out_fd, *err_fd, report_write.get(),
                     path->c_str(), argv, env);
    }
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return Err(sys_text(fork_error));
  report_write.reset();

  // The report pipe closes at the exec; an error number comes before that.
  int child_error = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &child_error, sizeof child_error)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;
  // Not run: reaped here, by its own pid, before it can be recycled.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return Err(sys_text(n == static_cast<ssize_t>(sizeof child_error) ? child_error : EIO));
}

}  // namespace

Result<Child> Child::spawn(const asio::any_io_executor& ex, const SpawnOptions& opts) {
  std::optional<Pipe> out_pipe, err_pipe;
  for (auto [mode, pipe] : {std::pair{opts.stdout_mode, &out_pipe}, std::pair{opts.stderr_mode, &err_pipe}}) {
    if (mode != OutputMode::Pipe) continue;
    auto made = make_pipe();
    if (!made) return Err(made.error());
    *pipe = std::move(*made);
  }

  std::vector<char*> argv;
  argv.reserve(opts.args.size() + 2);
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  char** env = environ;
  std::string c_locale = "LC_ALL=C";
  if (opts.c_locale) {
    for (char** e = environ; e && *e; ++e)
      if (std::string_view(*e).substr(0, 7) != "LC_ALL=") envp.push_back(*e);
    envp.push_back(c_locale.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  auto started = opts.end_with_program
                     ? start_ending_with_program(opts, out_pipe, err_pipe, argv.data(), env)
                     : start_with_posix_spawn(opts, out_pipe, err_pipe, argv.data(), env);
  if (!started) return Err(started.error());
  const pid_t pid = *started;

  int pfd = ::pidfd_open(pid, 0);
  if (pfd < 0) {
    int e = errno;
    // Not reaped yet, so the pid is still this child's own.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return Err(sys_text(e));
  }

  auto st = std::make_shared<State>();
  st->ex = ex;
  st->pid = pid;
  st->pidfd.reset(pfd);
  st->kill_on_drop = opts.kill_on_drop;
  if (out_pipe) st->out = std::move(out_pipe->read);
  if (err_pipe) st->err = std::move(err_pipe->read);
  // The child's ends close here when the pipes go out of scope.
  return Child(std::move(st));
}

std::optional<pid_t> Child::id() const {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  if (s_->status) return std::nullopt;
  return s_->pid;
}

UniqueFd Child::take_stdout() {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return std::move(s_->out);
}

UniqueFd Child::take_stderr() {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return std::move(s_->err);
}

asio::awaitable<ExitStatus> Child::wait() {
  if (!s_) return []() -> asio::awaitable<ExitStatus> { co_return failed_wait(ECHILD); }();
  return wait_on(s_);
}

std::optional<ExitStatus> Child::try_wait() {
  if (!s_) return std::nullopt;
  std::lock_guard lk(s_->mu);
  if (s_->reap_nohang_locked()) return s_->status;
  return std::nullopt;
}

Status Child::signal(int sig) {
  if (!s_) return Err(sys_text(ESRCH));
  std::lock_guard lk(s_->mu);
  // Reaping happens only under this lock, so the pidfd still names our child.
  if (s_->status) return Err(sys_text(ESRCH));
  if (::pidfd_send_signal(s_->pidfd.get(), sig, nullptr, 0) != 0) return Err(sys_text(errno));
  return {};
}

Status Child::kill() { return signal(SIGKILL); }

namespace {

using asio::experimental::awaitable_operators::operator&&;
using asio::experimental::awaitable_operators::operator||;

// Once the child has ended (by itself, or killed at its time limit), a process
// it left behind may still hold the pipes open; this is how long we keep
// reading after the exit before the pipes are closed.
constexpr std::chrono::milliseconds kDrainAfterExit{500};

asio::awaitable<void> read_to_end(asio::posix::stream_descriptor* sd, std::string* sink) {
  if (!sd || !sd->is_open()) co_return;
  char buf[16384];
  for (;;) {
    auto [ec, n] = co_await sd->async_read_some(asio::buffer(buf),
                                                asio::experimental::as_tuple(asio::use_awaitable));
    sink->append(buf, n);
    if (ec) co_return;  // EOF, a read error, or the pipe closed: what we have is the output
  }
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<Result<CapturedRun>> capture_impl(SpawnOptions opts,
                                                  std::optional<std::chrono::milliseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  auto spawned = Child::spawn(ex, opts);
  if (!spawned) co_return Err(spawned.error());
  Child child = std::move(*spawned);
  const std::optional<pid_t> pid = child.id();

  CapturedRun run;
  asio::posix::stream_descriptor out(ex), err(ex);
  if (UniqueFd fd = child.take_stdout()) out.assign(fd.release());
  if (UniqueFd fd = child.take_stderr()) err.assign(fd.release());

  // Everything below runs on one strand, so the flag and the timer need no lock.
  bool read_all = false;
  asio::steady_timer drain(ex);
  auto reads = [&]() -> asio::awaitable<void> {
    co_await (read_to_end(&out, &run.out) && read_to_end(&err, &run.err));
    read_all = true;
    drain.cancel();
  };
  auto ending = [&]() -> asio::awaitable<void> {
    if (!limit) {
      run.status = co_await child.wait();
    } else if (auto first = co_await (child.wait() || sleep_for(*limit)); first.index() == 0) {
      run.status = std::get<0>(first);
    } else {
      run.timed_out = true;
      if ((opts.new_process_group || opts.new_session) && pid) ::kill(-*pid, SIGKILL);
      (void)child.kill();  // fails harmlessly when it had already ended
      // A child we may not signal (one that gained privileges) ends by itself;
      // its status stays "not exited", and the child goes to the caller.
      auto after = co_await (child.wait() || sleep_for(kDrainAfterExit));
      if (after.index() == 0) {
        run.status = std::get<0>(after);
      } else {
        run.still_running.emplace(std::move(child));
      }
    }
    if (read_all) co_return;
    drain.expires_after(kDrainAfterExit);
    asio::error_code ec;
    co_await drain.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // Closing ends the reads that a left-behind process still holds up.
    if (!read_all) {
      out.close(ec);
      err.close(ec);
    }
  };
  co_await (reads() && ending());
  co_return run;
}

}  // namespace

asio::awaitable<Result<CapturedRun>> run_and_capture(SpawnOptions opts,
                                                     std::optional<std::chrono::milliseconds> limit) {
  auto ex = co_await asio::this_coro::executor;
  // One strand for the whole run: the readers, the wait and the timer then
  // never run at the same time, even on a multi-threaded pool. (co_spawn needs
  // a default-constructible result, hence the optional.)
  auto wrapped = [](SpawnOptions o, std::optional<std::chrono::milliseconds> l)
      -> asio::awaitable<std::optional<Result<CapturedRun>>> {
    co_return co_await capture_impl(std::move(o), l);
  };
  auto r = co_await asio::co_spawn(asio::make_strand(ex), wrapped(std::move(opts), limit),
                                   asio::use_awaitable);
  co_return std::move(*r);
}

std::optional<std::string> find_in_path(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return name;
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat sb {};
    if (::stat(candidate.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace qvpn
