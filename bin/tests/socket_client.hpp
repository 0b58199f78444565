#pragma once

// A small blocking loopback client for the helper's socket tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "stream_end.hpp"

namespace qvh::testing {

struct Piece {
  std::string bytes;
  int pause_ms_after = 0;
};

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes, at most `limit_ms` in all; `end`, if given,
// tells how the stream ended.
inline std::string read_all(int fd, int limit_ms = 10000, StreamEnd* end = nullptr) {
  StreamEnd ignored;
  StreamEnd& how = end ? *end : ignored;
  how = StreamEnd::TimedOut;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      how = n == 0 ? StreamEnd::Closed : StreamEnd::Reset;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

inline bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// One exchange: the pieces, optionally the end of our sending side, then
// everything the service writes until it closes.
inline std::string exchange(std::uint16_t port, const std::vector<Piece>& pieces, bool shut_write = false) {
  const int fd = connect_loopback(port);
  if (fd < 0) return "<connect failed>";
  for (const auto& p : pieces) {
    send_all(fd, p.bytes);
    if (p.pause_ms_after) std::this_thread::sleep_for(std::chrono::milliseconds(p.pause_ms_after));
  }
  if (shut_write) ::shutdown(fd, SHUT_WR);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

inline std::string request(std::uint16_t port, const std::string& line) { return exchange(port, {{line, 0}}); }

}  // namespace qvh::testing
