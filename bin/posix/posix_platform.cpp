#include "posix_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qvh::posix {

std::string os_error_text(int code) {
  char buf[256];
  const char* text = strerror_r(code, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

namespace {

std::string last_error() { return os_error_text(errno); }

// Switches O_NONBLOCK on or off; false (errno set) when the descriptor refuses.
bool set_nonblocking_mode(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return false;
  return ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK)) == 0;
}

class PosixConnection : public Connection {
 public:
  explicit PosixConnection(int fd) : fd_(fd) {}
  ~PosixConnection() override { ::close(fd_); }

  std::optional<std::string> set_blocking() override {
    if (!set_nonblocking_mode(fd_, false)) return last_error();
    return std::nullopt;
  }

  std::unique_ptr<Connection> duplicate(std::string& error) override {
    const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      error = last_error();
      return nullptr;
    }
    return std::make_unique<PosixConnection>(copy);
  }

  IoResult receive(char* buffer, std::size_t size, std::chrono::milliseconds idle_limit) override {
    IoResult r;
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(idle_limit.count()));
      if (ready < 0) {
        if (errno == EINTR) continue;
        r.ok = false;
        r.error = last_error();
        return r;
      }
      if (ready == 0) {
        r.timed_out = true;
        return r;
      }
      const ssize_t n = ::recv(fd_, buffer, size, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        r.ok = false;
        r.error = last_error();
        return r;
      }
      r.bytes = static_cast<std::size_t>(n);
      return r;
    }
  }

  void shutdown_send() override { ::shutdown(fd_, SHUT_WR); }

  IoResult send(const char* data, std::size_t size, std::chrono::milliseconds limit) override {
    IoResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = time_left(deadline);
      if (left.count() <= 0) {
        r.timed_out = true;
        return r;
      }
      pollfd p{fd_, POLLOUT, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno != EINTR) {
        r.ok = false;
        r.error = last_error();
        return r;
      }
      if (ready <= 0) continue;
      // Only what fits now: a blocking send of the rest would wait for a
      // client that may never read.
      const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        r.ok = false;
        r.error = last_error();
        return r;
      }
      r.bytes = static_cast<std::size_t>(n);
      return r;
    }
  }

 private:
  int fd_;
};

class PosixListener : public Listener {
 public:
  explicit PosixListener(int fd) : fd_(fd) {}
  ~PosixListener() override { ::close(fd_); }

  std::optional<std::string> set_nonblocking() override {
    if (!set_nonblocking_mode(fd_, true)) return last_error();
    return std::nullopt;
  }

  AcceptResult accept() override {
    AcceptResult r;
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      r.kind = (errno == EAGAIN || errno == EWOULDBLOCK) ? AcceptResult::Kind::WouldBlock : AcceptResult::Kind::Failed;
      return r;
    }
    // Linux does not hand the listener's non-blocking mode to the accepted
    // socket; Windows does. Copy it so the core sees the same on both.
    (void)set_nonblocking_mode(fd, true);
    r.kind = AcceptResult::Kind::Accepted;
    r.connection = std::make_unique<PosixConnection>(fd);
    return r;
  }

 private:
  int fd_;
};

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Probe probe() override {
    if (reaped_) return Probe::Exited;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return Probe::Exited;
    }
    if (r == 0) return Probe::Running;
    return Probe::Failed;
  }

  void terminate() override {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }

  void wait() override {
    while (!reaped_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, 0);
      if (r == pid_ || (r < 0 && errno != EINTR)) reaped_ = true;
    }
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare program name is looked up in PATH only, never in the current directory.
std::optional<std::string> find_in_path(const std::string& name) {
  const char* env = std::getenv("PATH");
  const std::string path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = dir + "/" + name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Closes a descriptor when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class PosixProfileCopy : public ProfileCopy {
 public:
  explicit PosixProfileCopy(std::string path) : path_(std::move(path)) {}
  ~PosixProfileCopy() override { ::unlink(path_.c_str()); }
  const std::string& path() const override { return path_; }

 private:
  std::string path_;
};

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

constexpr const char* kCopyPrefix = "profile-";
constexpr const char* kCopySuffix = ".ovpn";

}  // namespace

std::optional<std::string> PosixConnectFiles::identity(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

std::optional<std::string> PosixConnectFiles::refusal(FileUse use, const std::string& path) {
  if (path.empty() || path[0] != '/') return "not a full path";
  // Every part that exists, the file itself included: no symbolic link,
  // which could point the service somewhere the client may not write.
  struct stat st {};
  bool exists = true;
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    if (::lstat(prefix.c_str(), &st) != 0) {
      exists = false;
      break;
    }
    if (S_ISLNK(st.st_mode)) return "a path through a symbolic link";
    if (end == std::string::npos) break;
  }
  if (!exists) {
    if (use == FileUse::Log) return std::nullopt;
    return os_error_text(errno);
  }
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (use == FileUse::Credentials && static_cast<std::uintmax_t>(st.st_size) > kMaxCredentialsBytes) {
    return "larger than " + std::to_string(kMaxCredentialsBytes) + " bytes";
  }
  return std::nullopt;
}

FileRead PosixConnectFiles::read_profile(const std::string& path, std::size_t limit) {
  FileRead r;
  // Non-blocking: a FIFO put in the file's place must not hold the thread.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
    r.error = last_error();
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.error = "not a regular file";
    return r;
  }
  std::string bytes(limit + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = last_error();
      return r;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  r.too_large = got > limit;
  bytes.resize(std::min(got, limit));
  r.bytes = std::move(bytes);
  return r;
}

CopyResult PosixConnectFiles::write_profile_copy(std::string_view bytes) {
  static std::atomic<unsigned long> counter{0};
  CopyResult r;
  const std::string path = folder_ + "/" + kCopyPrefix + std::to_string(::getpid()) + "-" +
                           std::to_string(counter.fetch_add(1)) + kCopySuffix;
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    r.error = last_error();
    return r;
  }
  auto copy = std::make_unique<PosixProfileCopy>(path);
  if (!write_all(fd.get(), bytes)) {
    r.error = last_error();
    return r;
  }
  r.copy = std::move(copy);
  return r;
}

void PosixConnectFiles::remove_profile_copies() {
  DIR* dir = ::opendir(folder_.c_str());
  if (!dir) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kCopyPrefix) && name.ends_with(kCopySuffix)) {
      ::unlink((folder_ + "/" + std::string(name)).c_str());
    }
  }
  ::closedir(dir);
}

ListenResult PosixNetwork::listen(int backlog) {
  ListenResult r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = last_error();
    return r;
  }
  // On Linux this only allows rebinding over TIME_WAIT remnants; a port with
  // a live listener stays refused.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  if (::inet_pton(AF_INET, ipv4_.c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    r.error = os_error_text(EINVAL);
    return r;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || ::listen(fd, backlog) < 0) {
    r.error = last_error();
    ::close(fd);
    return r;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) bound_port_ = ntohs(addr.sin_port);
  r.listener = std::make_unique<PosixListener>(fd);
  return r;
}

StartResult PosixProcessControl::start(const std::string& program, const std::vector<std::string>& args) {
  StartResult r;
  if (program.empty() || program.back() == '/') {
    r.error = "program path has no file name";
    return r;
  }
  std::string path = program;
  if (program.find('/') == std::string::npos) {
    auto found = find_in_path(program);
    if (!found) {
      r.error = "program not found";
      return r;
    }
    path = *found;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGUSR1);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    r.error = os_error_text(rc);
    return r;
  }
  r.child = std::make_unique<PosixChild>(pid);
  return r;
}

void PosixProcessControl::kill_tree(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return;
  ::kill(-static_cast<pid_t>(pid), SIGKILL);
}

void ThreadSleeper::sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

void StderrDiagnostics::write_line(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no usable standard error: the line is dropped
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::unique_ptr<StatusReporter> PosixServiceHost::register_control_handler(
    std::unique_ptr<ControlHandlerContext> context, std::string& /*error*/) {
  {
    std::lock_guard<std::mutex> l(mutex_);
    context_ = std::move(context);
  }
  changed_.notify_all();
  return std::make_unique<NullStatusReporter>();
}

bool PosixServiceHost::deliver_control(std::uint32_t control) {
  ControlHandlerContext* context = nullptr;
  {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [&] { return context_ || finished_; });
    if (!context_) return false;
    context = context_.get();
  }
  // The context stays alive as long as the host does.
  handle_service_control(control, 0, nullptr, *context);
  return true;
}

void PosixServiceHost::mark_finished() {
  {
    std::lock_guard<std::mutex> l(mutex_);
    finished_ = true;
  }
  changed_.notify_all();
}

}  // namespace qvh::posix
