// Shared pieces of the kill-switch and network-path tests: temporary trees,
// fixture scripts, a loopback port and a stand-in `ip` with a carrier file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_config.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace netks {

using qvpn::testing::read_file;
using qvpn::testing::write_file;

inline void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Quotes a value for a /bin/sh script.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A TCP port on loopback. Listening, it never accepts by itself: the kernel
// completes connections into the backlog, so to a client it is a server that
// takes the request and never answers, until answer_next() gives the oldest
// waiting connection its reply. Closing the port resets whatever still waits.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (listening) ::listen(fd_, 16);
  }
  ~LoopbackPort() { ::close(fd_); }
  LoopbackPort(const LoopbackPort&) = delete;
  LoopbackPort& operator=(const LoopbackPort&) = delete;
  std::uint16_t port() const { return port_; }
  // Connections the kernel completed for us (never accepted before).
  int completed() {
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ++n) ::close(c);
    return n;
  }
  // Whether a connection is waiting to be accepted, within the limit.
  bool pending(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Accepts the oldest waiting connection, reads its request head, writes
  // `reply` and closes it. False when no connection came within the limit.
  bool answer_next(const std::string& reply, std::chrono::milliseconds limit) {
    if (!pending(limit)) return false;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t off = 0;
    while (off < reply.size()) {
      ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A stand-in `ip` that records its arguments and runs `ip_body`, and a carrier
// file for "lo" ("" for none); the probe goes to loopback.
struct NetFixture {
  qvpn::testing::ScratchDir dir;
  qvpn::engine::EngineConfig cfg;
  NetFixture(const std::string& ip_body, const std::string& carrier) {
    cfg.ip_program = dir / "ip";
    cfg.sys_class_net = dir / "net";
    cfg.probe_host = "127.0.0.1";
    cfg.system_program_limit = std::chrono::milliseconds(2000);
    write_script(cfg.ip_program, "echo \"$*\" > " + sh_quote(dir / "args") + "\n" + ip_body);
    if (!carrier.empty()) write_file(dir / "net/lo/carrier", carrier);
  }
};

}  // namespace netks
