#include "posix_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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

  ClientLookup identify_client() override { return identify_peer(fd_); }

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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string read_text(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  std::string text;
  if (fd.get() < 0) return text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

// The numbers after `field` ("Groups:") on their line of a /proc status file.
std::vector<unsigned long> status_numbers(const std::string& status, const std::string& field) {
  std::vector<unsigned long> out;
  const auto at = status.find("\n" + field);
  if (at == std::string::npos) return out;
  const auto end = status.find('\n', at + 1);
  std::string line = status.substr(at + 1 + field.size(), end - at - 1 - field.size());
  const char* p = line.c_str();
  for (;;) {
    char* next = nullptr;
    const unsigned long v = std::strtoul(p, &next, 10);
    if (next == p) break;
    out.push_back(v);
    p = next;
  }
  return out;
}

// Acts with a client's file-system rights on this thread for its scope.
// The file-system ids and the supplementary groups are the thread's own on
// Linux (the raw call, since the C library would change every thread's).
class ClientRights {
 public:
  ClientRights(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    const int own_groups = ::getgroups(0, nullptr);
    if (own_groups >= 0) {
      saved_groups_.resize(static_cast<std::size_t>(own_groups));
      if (::getgroups(own_groups, saved_groups_.data()) < 0) saved_groups_.clear();
    }
    saved_uid_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
    saved_gid_ = static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1)));
    // Without the right to change groups, only our own may be kept.
    groups_set_ = ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
    ::setfsgid(gid);
    ::setfsuid(uid);
    const bool as_client = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == uid &&
                           static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == gid;
    ok_ = as_client && (groups_set_ || (uid == saved_uid_ && gid == saved_gid_));
  }
  ~ClientRights() {
    ::setfsuid(saved_uid_);
    ::setfsgid(saved_gid_);
    if (groups_set_) ::syscall(SYS_setgroups, saved_groups_.size(), saved_groups_.data());
  }
  ClientRights(const ClientRights&) = delete;
  ClientRights& operator=(const ClientRights&) = delete;
  bool ok() const { return ok_; }

 private:
  uid_t saved_uid_ = 0;
  gid_t saved_gid_ = 0;
  std::vector<gid_t> saved_groups_;
  bool groups_set_ = false;
  bool ok_ = false;
};

constexpr const char* kNoClientRights = "cannot act with the client's rights";

// Why the file open on `fd` may not be used, or nothing.
std::optional<std::string> handle_refusal(int fd, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = last_error();
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  // Another name of a file the client may not change is no file of its own.
  if (st.st_nlink > 1) return std::string("a file with more than one name");
  return std::nullopt;
}

// Non-blocking, so that a FIFO put in the file's place cannot hold the
// thread; not following a final symbolic link.
constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

class PosixOutputFile : public OutputFile {
 public:
  explicit PosixOutputFile(int fd) : fd_(fd) {}
  ~PosixOutputFile() override { ::close(fd_); }
  std::uintptr_t native_handle() const override { return static_cast<std::uintptr_t>(fd_); }

 private:
  int fd_;
};

class PosixClient : public Client {
 public:
  PosixClient(uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : uid_(uid), gid_(gid), groups_(std::move(groups)), key_("uid " + std::to_string(uid)) {}
  const std::string& key() const override { return key_; }

  FileRead read(const std::string& path, std::size_t limit) override {
    FileRead r;
    const int opened = open_as_client(path, O_RDONLY, r.refusal, r.error);
    if (opened < 0) return r;
    Fd fd(opened);
    if (!r.refusal.empty() || !r.error.empty()) return r;
    auto read_some = [&](char* buffer, std::size_t size) -> long long {
      for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, size);
        if (n >= 0 || errno != EINTR) return n;
      }
    };
    if (!read_up_to(limit, read_some, r)) r.error = last_error();
    return r;
  }

  OutputOpen open_output(const std::string& path) override {
    OutputOpen r;
    // Not truncated on opening: a file that is refused stays as it was.
    const int opened = open_as_client(path, O_WRONLY | O_CREAT, r.refusal, r.error);
    if (opened < 0) return r;
    auto file = std::make_unique<PosixOutputFile>(opened);
    if (!r.refusal.empty() || !r.error.empty()) return r;
    if (::ftruncate(opened, 0) != 0 || !set_nonblocking_mode(opened, false)) {
      r.error = last_error();
      return r;
    }
    r.file = std::move(file);
    return r;
  }

 private:
  // Opens `path` with the client's rights and judges the descriptor: -1, or
  // a descriptor the caller owns, with `refusal` or `error` set when it may
  // not be used.
  int open_as_client(const std::string& path, int flags, std::string& refusal, std::string& error) const {
    int opened = -1;
    {
      ClientRights rights(uid_, gid_, groups_);
      if (!rights.ok()) {
        error = kNoClientRights;
        return -1;
      }
      opened = ::open(path.c_str(), flags | kOpenFlags, 0600);
      if (opened < 0 && errno == ELOOP) refusal = "a symbolic link";
      if (opened < 0 && errno != ELOOP) error = last_error();
    }
    if (opened < 0) return -1;
    if (auto why = handle_refusal(opened, error)) refusal = *why;
    return opened;
  }

  uid_t uid_;
  gid_t gid_;
  std::vector<gid_t> groups_;
  std::string key_;
};

// The groups of a process of `uid` that holds the socket `inode`; false when none does.
bool socket_holder_groups(std::uint32_t uid, std::uint64_t inode, gid_t& gid, std::vector<gid_t>& groups) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    struct stat st {};
    // Only the owner's processes can hold a socket it made (short of passing it on).
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != uid) continue;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) continue;
    while (const dirent* fd_entry = ::readdir(fds)) {
      char link[64];
      const ssize_t n = ::readlink((dir + "/fd/" + fd_entry->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string_view(link, static_cast<std::size_t>(n)) != target) continue;
      const std::string status = read_text(dir + "/status");
      const auto gids = status_numbers(status, "Gid:");
      if (gids.size() < 2) continue;
      gid = static_cast<gid_t>(gids[1]);
      groups.clear();
      for (unsigned long g : status_numbers(status, "Groups:")) groups.push_back(static_cast<gid_t>(g));
      found = true;
      break;
    }
    ::closedir(fds);
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

constexpr const char* kProfilePrefix = "profile-";
constexpr const char* kProfileSuffix = ".ovpn";
constexpr const char* kCredentialsPrefix = "credentials-";
constexpr const char* kCredentialsSuffix = ".txt";

bool is_copy_name(std::string_view name) {
  return (name.starts_with(kProfilePrefix) && name.ends_with(kProfileSuffix)) ||
         (name.starts_with(kCredentialsPrefix) && name.ends_with(kCredentialsSuffix));
}

// Made and deleted by name in the folder's descriptor, never by a path looked up again.
class PosixProfileCopy : public ProfileCopy {
 public:
  PosixProfileCopy(int folder_fd, std::string name, std::string path)
      : folder_fd_(folder_fd), name_(std::move(name)), path_(std::move(path)) {}
  ~PosixProfileCopy() override { ::unlinkat(folder_fd_, name_.c_str(), 0); }
  const std::string& path() const override { return path_; }

 private:
  int folder_fd_;
  std::string name_;
  std::string path_;
};

}  // namespace

std::vector<TcpRow> parse_tcp_table(const std::string& text) {
  std::vector<TcpRow> rows;
  std::size_t pos = text.find('\n');  // after the heading
  while (pos != std::string::npos && pos + 1 < text.size()) {
    const std::size_t end = text.find('\n', pos + 1);
    const std::string line = text.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
    pos = end;
    // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
    std::vector<std::string> fields;
    std::size_t k = 0;
    while (k < line.size()) {
      while (k < line.size() && line[k] == ' ') ++k;
      const std::size_t start = k;
      while (k < line.size() && line[k] != ' ') ++k;
      if (k > start) fields.push_back(line.substr(start, k - start));
    }
    if (fields.size() < 10) continue;
    TcpRow row;
    row.local = fields[1];
    row.remote = fields[2];
    row.uid = static_cast<std::uint32_t>(std::strtoul(fields[7].c_str(), nullptr, 10));
    row.inode = std::strtoull(fields[9].c_str(), nullptr, 10);
    rows.push_back(row);
  }
  return rows;
}

std::string tcp_table_endpoint(std::uint32_t address_network_order, std::uint16_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", address_network_order, port);
  return text;
}

ClientLookup identify_peer(int fd) {
  ClientLookup r;
  sockaddr_in ours{}, peer{};
  socklen_t ours_len = sizeof ours, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &ours_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    r.error = last_error();
    return r;
  }
  if (ours.sin_family != AF_INET || peer.sin_family != AF_INET) {
    r.error = "not an IPv4 connection";
    return r;
  }
  // The peer's own socket: its local end is our peer, its remote end is us.
  const std::string local = tcp_table_endpoint(peer.sin_addr.s_addr, ntohs(peer.sin_port));
  const std::string remote = tcp_table_endpoint(ours.sin_addr.s_addr, ntohs(ours.sin_port));
  for (const TcpRow& row : parse_tcp_table(read_text("/proc/net/tcp"))) {
    if (row.local != local || row.remote != remote || row.inode == 0) continue;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    if (!socket_holder_groups(row.uid, row.inode, gid, groups)) {
      r.error = "no process of the connection's owner holds it";
      return r;
    }
    r.client = std::make_unique<PosixClient>(static_cast<uid_t>(row.uid), gid, std::move(groups));
    return r;
  }
  r.error = "the connection's other end is not a local socket";
  return r;
}

PosixConnectFiles::~PosixConnectFiles() {
  if (folder_fd_ >= 0) ::close(folder_fd_);
}

std::optional<std::string> PosixConnectFiles::refusal(FileUse /*use*/, const std::string& path) {
  if (path.empty() || path[0] != '/') return "not a full path";
  return std::nullopt;
}

std::optional<std::string> PosixConnectFiles::prepare() {
  if (folder_fd_ < 0) {
    const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return "the service's folder " + folder_ + ": " + last_error();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
      ::close(fd);
      return "the service's folder " + folder_ + " is not its own";
    }
    folder_fd_ = fd;
  }
  remove_copies();
  return std::nullopt;
}

CopyResult PosixConnectFiles::write_copy(FileUse use, std::string_view bytes) {
  static std::atomic<unsigned long> counter{0};
  CopyResult r;
  if (folder_fd_ < 0) {
    r.error = "the service's folder is not ready";
    return r;
  }
  const bool profile = use == FileUse::Profile;
  const std::string name = std::string(profile ? kProfilePrefix : kCredentialsPrefix) + std::to_string(::getpid()) +
                           "-" + std::to_string(counter.fetch_add(1)) + (profile ? kProfileSuffix : kCredentialsSuffix);
  Fd fd(::openat(folder_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    r.error = last_error();
    return r;
  }
  auto copy = std::make_unique<PosixProfileCopy>(folder_fd_, name, folder_ + "/" + name);
  if (!write_all(fd.get(), bytes)) {
    r.error = last_error();
    return r;
  }
  r.copy = std::move(copy);
  return r;
}

void PosixConnectFiles::remove_copies() {
  if (folder_fd_ < 0) return;
  const int listing = ::fcntl(folder_fd_, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (is_copy_name(entry->d_name)) ::unlinkat(folder_fd_, entry->d_name, 0);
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

StartResult PosixProcessControl::start(const std::string& program, const std::vector<std::string>& args,
                                       const OutputFile* output) {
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
  if (output) {
    const int fd = static_cast<int>(output->native_handle());
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
