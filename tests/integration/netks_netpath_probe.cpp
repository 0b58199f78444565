// Runs the engine's network measurements inside whatever network namespace it
// is started in (the tests start it through `ip netns exec`, which also mounts
// that namespace's /sys), and prints one result line.
//
//   netks_netpath_probe route                 -> "route none" | "route dev=<if> gw=<gw|->"
//   netks_netpath_probe usable <interface>    -> "usable 1" | "usable 0"
//   netks_netpath_probe reach <host> <port> <timeout_ms>
//                                             -> "reach none ms=<n>" | "reach <label> ms=<n>"
//   netks_netpath_probe listen <host> <port>  -> "listening", then accepts until killed
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/system_network.hpp"
#include "platform/runtime.hpp"

using namespace qvpn;
using namespace qvpn::engine;

namespace {

int listen_forever(const char* host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host, &a.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::perror("listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string cmd = argv[1];
  if (cmd == "listen" && argc == 4) return listen_forever(argv[2], std::atoi(argv[3]));

  Runtime rt(2, 1);
  EngineConfig cfg;
  if (cmd == "reach" && argc == 5) {
    cfg.probe_host = argv[2];
    cfg.probe_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
    cfg.probe_timeout = std::chrono::milliseconds(std::atoi(argv[4]));
  }
  SystemNetworkOps ops(rt, cfg);

  if (cmd == "route") {
    auto p = asio::co_spawn(rt.executor(), ops.get_primary_network_path(), asio::use_future).get();
    if (!p) {
      std::printf("route none\n");
    } else {
      std::printf("route dev=%s gw=%s\n", p->interface.c_str(),
                  p->gateway ? p->gateway->c_str() : "-");
    }
    return 0;
  }
  if (cmd == "usable" && argc == 3) {
    NetworkPath path{argv[2], std::nullopt};
    bool usable =
        asio::co_spawn(rt.executor(), ops.base_network_path_is_usable(path), asio::use_future)
            .get();
    std::printf("usable %d\n", usable ? 1 : 0);
    return 0;
  }
  if (cmd == "reach" && argc == 5) {
    auto start = std::chrono::steady_clock::now();
    auto p = asio::co_spawn(rt.executor(), ops.internet_is_reachable(), asio::use_future).get();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("reach %s ms=%lld\n", p ? network_path_label(*p).c_str() : "none",
                static_cast<long long>(ms.count()));
    return 0;
  }
  return 2;
}
