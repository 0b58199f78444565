// A client the tests install set-group-id: it makes its own socket, connects
// to the service on 127.0.0.1:PORT, sends LINE and a line feed, and writes
// the reply to its standard output. It stays dumpable, so that its /proc
// entry belongs to its caller as an ordinary process's does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

// Set-group-id, it cannot be traced, so a leak checker built in cannot run at its end.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::prctl(PR_SET_DUMPABLE, 1);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10)));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  const std::string line = std::string(argv[2]) + "\n";
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) return 1;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
    if (::write(1, buffer, static_cast<std::size_t>(n)) != n) return 1;
  }
  return 0;
}
