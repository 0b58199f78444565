#include "posix_platform.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include <grp.h>
#include <pwd.h>

#include <array>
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

  ClientLookup identify_client(const AdmitClient& admit) override { return identify_peer(fd_, admit); }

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

// The process's end seen through a descriptor of the process itself, which
// no later process with the same id can stand in for.
class PidfdExitWatch : public ExitWatch {
 public:
  explicit PidfdExitWatch(int fd) : fd_(fd) {}
  ~PidfdExitWatch() override { ::close(fd_); }
  void wait() override {
    pollfd p{fd_, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
  }

 private:
  int fd_;
};

class PosixChild : public ChildProcess {
 public:
  explicit PosixChild(pid_t pid) : pid_(pid) {}
  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  std::unique_ptr<ExitWatch> watch_exit() override {
    if (reaped_) return nullptr;
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd < 0) return nullptr;
    return std::make_unique<PidfdExitWatch>(fd);
  }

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

// The key of the account `uid`'s connections.
std::string account_key(uid_t uid) { return "uid " + std::to_string(uid); }

class PosixClient : public Client {
 public:
  PosixClient(uid_t uid, gid_t gid, std::vector<gid_t> groups)
      : uid_(uid), gid_(gid), groups_(std::move(groups)), key_(account_key(uid)) {}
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

// The four user ids and four group ids of a /proc status file; false when it has not both lines.
bool status_ids(const std::string& status, identity::ProcessIds& ids) {
  const auto uids = status_numbers(status, "Uid:");
  const auto gids = status_numbers(status, "Gid:");
  if (uids.size() != 4 || gids.size() != 4) return false;
  for (std::size_t k = 0; k < 4; ++k) {
    ids.uids[k] = static_cast<std::uint32_t>(uids[k]);
    ids.gids[k] = static_cast<std::uint32_t>(gids[k]);
  }
  return true;
}

// Whether a process that identity::believed_holder believes holds the socket `inode` of `owner`.
bool believed_holder_of(std::uint64_t owner, std::uint64_t inode) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const std::string target = "socket:[" + std::to_string(inode) + "]";
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string dir = "/proc/" + name;
    struct stat st {};
    // A shortcut only: a process's folder belongs to its effective user (or
    // to root), so the owner's other processes are not read.
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner) continue;
    identity::ProcessIds ids;
    if (!status_ids(read_text(dir + "/status"), ids) || !identity::believed_holder(ids, owner)) continue;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (!fds) continue;
    while (const dirent* fd_entry = ::readdir(fds)) {
      char link[64];
      const ssize_t n = ::readlink((dir + "/fd/" + fd_entry->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0 || std::string_view(link, static_cast<std::size_t>(n)) != target) continue;
      found = true;
      break;
    }
    ::closedir(fds);
    // Its ids are read again now that it is seen holding the socket: it
    // may have run a set-id program in between.
    if (found && !(status_ids(read_text(dir + "/status"), ids) && identity::believed_holder(ids, owner))) found = false;
    if (found) break;
  }
  ::closedir(proc);
  return found;
}

// The account `uid` as the user database gives it: its own group and the
// groups it is a member of. False when there is no such account.
bool account_groups(uid_t uid, gid_t& gid, std::vector<gid_t>& groups) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found) return false;
  gid = entry.pw_gid;
  int count = 64;
  for (;;) {
    groups.assign(static_cast<std::size_t>(count), 0);
    int asked = count;
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &asked) >= 0) {
      groups.resize(static_cast<std::size_t>(asked));
      return true;
    }
    if (asked <= count || asked > 65536) return false;
    count = asked;
  }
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

namespace {

// The states of a socket that has been connected and not yet closed on
// both sides (a socket in TIME_WAIT has no inode, nor an owner).
bool connected_state(std::uint8_t state) {
  switch (state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The kernel's row of the TCP socket whose local end is `local` and remote
// end `remote` in the table of `family`, asked for by those endpoints
// (sock_diag): nothing, without an error, when it has none. In the IPv6
// table the ends are given IPv4-mapped.
std::optional<identity::ConnectionRow> kernel_socket_row(int family, const identity::Ipv4End& local,
                                                         const identity::Ipv4End& remote, std::string& error) {
  Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (diag.get() < 0) {
    error = last_error();
    return std::nullopt;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.sdiag_family = static_cast<std::uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(local.port);
  request.body.id.idiag_dport = htons(remote.port);
  const std::size_t at = family == AF_INET ? 0 : 3;
  if (family != AF_INET) request.body.id.idiag_src[2] = request.body.id.idiag_dst[2] = htonl(0xFFFF);
  request.body.id.idiag_src[at] = local.address;
  request.body.id.idiag_dst[at] = remote.address;
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    error = last_error();
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  ssize_t got;
  while ((got = ::recv(diag.get(), buffer, sizeof buffer, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    error = last_error();
    return std::nullopt;
  }
  int left = static_cast<int>(got);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const int code = -static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (code != ENOENT) error = os_error_text(code);
      return std::nullopt;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // With no connection of those ends the kernel answers with a listener
    // on the local end, which may be anybody's: only a connected socket of
    // exactly the ends asked for is the client's.
    if (!connected_state(found->idiag_state) || found->id.idiag_sport != request.body.id.idiag_sport ||
        found->id.idiag_dport != request.body.id.idiag_dport ||
        std::memcmp(found->id.idiag_src, request.body.id.idiag_src, sizeof found->id.idiag_src) != 0 ||
        std::memcmp(found->id.idiag_dst, request.body.id.idiag_dst, sizeof found->id.idiag_dst) != 0) {
      return std::nullopt;
    }
    identity::ConnectionRow row;
    row.local = local;
    row.remote = remote;
    row.owner = found->idiag_uid;
    row.socket = found->idiag_inode;
    return row;
  }
  return std::nullopt;
}

ClientLookup identify_peer(int fd, const AdmitClient& admit) {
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
  // The client's own end: its local end is our peer, its remote end is us.
  // Asked of the kernel by its endpoints, which costs the same however
  // many connections the machine holds. A dual-stack client's socket is
  // an IPv6 one.
  const identity::Ipv4End client_local{peer.sin_addr.s_addr, ntohs(peer.sin_port)};
  const identity::Ipv4End client_remote{ours.sin_addr.s_addr, ntohs(ours.sin_port)};
  std::string error;
  auto end = kernel_socket_row(AF_INET, client_local, client_remote, error);
  if (!end && error.empty()) end = kernel_socket_row(AF_INET6, client_local, client_remote, error);
  if (!error.empty()) {
    r.error = error;
    return r;
  }
  if (!end || end->socket == 0) {
    r.error = identity::kNoLocalEnd;
    return r;
  }
  // The socket's owner is the kernel's, whatever the client sends: its
  // account is charged before the processes are searched, which takes as
  // long as the account's processes hold descriptors.
  if (admit && !admit(account_key(static_cast<uid_t>(end->owner)))) {
    r.over_limit = true;
    return r;
  }
  if (!believed_holder_of(end->owner, end->socket)) {
    r.error = identity::kNoBelievedHolder;
    return r;
  }
  const auto uid = static_cast<uid_t>(end->owner);
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (!account_groups(uid, gid, groups)) {
    r.error = identity::kNoAccount;
    return r;
  }
  r.client = std::make_unique<PosixClient>(uid, gid, std::move(groups));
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
