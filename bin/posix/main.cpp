// quelmar-vpn-helper-linux: the helper service as a foreground program.
// Without arguments it listens on 127.0.0.1:49877; SIGTERM or SIGINT acts as
// the service manager's stop control. "--listen 127.0.0.1:PORT" picks another
// loopback port (0: any free one, announced on standard error). "--openvpn
// PATH" is the OpenVPN program every connect starts, as the service's
// registry value is on Windows; without it every connect is refused. Checked
// profiles and credentials are copied into a private folder of its own under
// /tmp, removed when it ends.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>

#include "posix_platform.hpp"
#include "service.hpp"

namespace {

int usage() {
  std::fputs("usage: quelmar-vpn-helper-linux [--listen 127.0.0.1:PORT] [--openvpn PATH]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ip = "127.0.0.1";
  unsigned long port = qvh::kListenPort;
  bool announce = false;
  std::optional<std::string> openvpn;
  bool listen_given = false;
  for (int k = 1; k < argc; k += 2) {
    const std::string option = argv[k];
    if (k + 1 >= argc) return usage();
    if (option == "--listen" && !listen_given) {
      listen_given = true;
      const std::string spec = argv[k + 1];
      const auto colon = spec.rfind(':');
      if (colon == std::string::npos) return usage();
      ip = spec.substr(0, colon);
      char* end = nullptr;
      port = std::strtoul(spec.c_str() + colon + 1, &end, 10);
      if (*end != '\0' || port > 65535 || ip.rfind("127.", 0) != 0) return usage();
      announce = port == 0;
    } else if (option == "--openvpn" && !openvpn) {
      openvpn = argv[k + 1];
      if (openvpn->empty() || (*openvpn)[0] != '/') return usage();
    } else {
      return usage();
    }
  }
  char folder_template[] = "/tmp/quelmar-vpn-helper-XXXXXX";
  if (!::mkdtemp(folder_template)) {
    std::perror("quelmar-vpn-helper-linux: cannot make its profile folder");
    return 1;
  }
  const std::string copy_folder = folder_template;

  // Signals are taken by sigwait on the main thread, which thus plays the
  // part of the service control dispatcher. Every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Lives until the process ends: detached connection threads may still use it.
  auto* host = new qvh::posix::PosixServiceHost(ip, static_cast<std::uint16_t>(port), openvpn, copy_folder);

  class AnnouncingNetwork : public qvh::Network {
   public:
    AnnouncingNetwork(qvh::posix::PosixServiceHost& h, bool announce) : host_(h), announce_(announce) {}
    qvh::ListenResult listen(int backlog) override {
      auto r = host_.posix_network().listen(backlog);
      if (r.listener && announce_) {
        qvh::write_diagnostic(host_.diagnostics(),
                              "listening on 127.0.0.1:" + std::to_string(host_.posix_network().bound_port()));
      }
      return r;
    }

   private:
    qvh::posix::PosixServiceHost& host_;
    bool announce_;
  };
  class Host : public qvh::ServiceHost {
   public:
    Host(qvh::posix::PosixServiceHost& h, bool announce) : inner_(h), network_(h, announce) {}
    std::unique_ptr<qvh::StatusReporter> register_control_handler(std::unique_ptr<qvh::ControlHandlerContext> c,
                                                                  std::string& error) override {
      return inner_.register_control_handler(std::move(c), error);
    }
    qvh::Network& network() override { return network_; }
    std::string listen_address() override { return inner_.listen_address(); }
    qvh::ProcessControl& processes() override { return inner_.processes(); }
    qvh::ConnectFiles& files() override { return inner_.files(); }
    std::optional<std::string> openvpn_program() override { return inner_.openvpn_program(); }
    qvh::Sleeper& sleeper() override { return inner_.sleeper(); }
    qvh::Diagnostics& diagnostics() override { return inner_.diagnostics(); }

   private:
    qvh::posix::PosixServiceHost& inner_;
    AnnouncingNetwork network_;
  };
  auto* service_host = new Host(*host, announce);

  const pid_t self = ::getpid();
  std::thread service([service_host, host, self] {
    try {
      qvh::run_helper_service(*service_host);
    } catch (...) {
      // Nothing may leave the service main: end the process at once.
      std::abort();
    }
    host->mark_finished();
    ::kill(self, SIGUSR1);
  });

  for (;;) {
    int sig = 0;
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGUSR1) break;
    try {
      host->deliver_control(qvh::kControlStop);
    } catch (...) {
      std::abort();
    }
  }
  service.join();
  // OpenVPN has ended with the service, and its copy with it.
  static_cast<qvh::posix::PosixConnectFiles&>(host->files()).remove_copies();
  ::rmdir(copy_folder.c_str());
  std::fflush(nullptr);
  // Connection threads still running end with the process.
  _exit(0);
}
