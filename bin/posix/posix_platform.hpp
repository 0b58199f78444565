#pragma once

// The POSIX layer: the same helper core on BSD sockets, posix_spawn and
// signals, so that the service logic runs and is tested natively.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_identity.hpp"
#include "interfaces.hpp"
#include "service.hpp"

namespace qvh::posix {

// "<system message> (os error <code>)".
std::string os_error_text(int code);

class PosixNetwork : public Network {
 public:
  // `ipv4` in dotted form; port 0 picks a free port (see bound_port()).
  PosixNetwork(std::string ipv4, std::uint16_t port) : ipv4_(std::move(ipv4)), port_(port) {}
  ListenResult listen(int backlog) override;
  std::string address() const { return ipv4_ + ":" + std::to_string(port_); }
  std::uint16_t bound_port() const { return bound_port_; }

 private:
  std::string ipv4_;
  std::uint16_t port_;
  std::uint16_t bound_port_ = 0;
};

class PosixProcessControl : public ProcessControl {
 public:
  StartResult start(const std::string& program, const std::vector<std::string>& args,
                    const OutputFile* output = nullptr) override;
  // The child leads its own process group, so the group is its tree.
  void kill_tree(std::uint32_t pid) override;
};

// The kernel's row of the connected TCP socket whose local end is `local`
// and remote end `remote` in the table of `family` (AF_INET, or AF_INET6,
// where the ends are given IPv4-mapped), asked for by those endpoints
// (sock_diag): nothing, without an error, when it has none.
std::optional<identity::ConnectionRow> kernel_socket_row(int family, const identity::Ipv4End& local,
                                                         const identity::Ipv4End& remote, std::string& error);

// The client of the connection on `fd` (see client_identity.hpp): the
// owner of the peer's socket in the kernel's IPv4 or IPv6 socket table,
// believed when a process that runs as that owner holds the socket, with
// that account's own groups from the user database.
// The account is handed to `admit` (when given) once the socket's row is
// found, before its holders are searched.
ClientLookup identify_peer(int fd, const AdmitClient& admit = {});

// The files of a connect; checked copies go into `copy_folder`, which the
// caller has made private to this user.
class PosixConnectFiles : public ConnectFiles {
 public:
  explicit PosixConnectFiles(std::string copy_folder) : folder_(std::move(copy_folder)) {}
  ~PosixConnectFiles() override;
  std::optional<std::string> refusal(FileUse use, const std::string& path) override;
  CopyResult write_copy(FileUse use, std::string_view bytes) override;
  // Opens the folder, which must be this user's own and closed to others,
  // and removes the copies left in it.
  std::optional<std::string> prepare() override;
  // Removes the copies left in the folder.
  void remove_copies();
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
  int folder_fd_ = -1;
};

class ThreadSleeper : public Sleeper {
 public:
  void sleep(std::chrono::milliseconds duration) override;
};

class StderrDiagnostics : public Diagnostics {
 public:
  void write_line(std::string_view line) override;
};

class NullStatusReporter : public StatusReporter {
 public:
  std::optional<std::string> report_running() override { return std::nullopt; }
  std::optional<std::string> report_stopped() override { return std::nullopt; }
};

// Hosts the service main in a foreground process; a stop signal plays the
// part of the service manager's stop control.
class PosixServiceHost : public ServiceHost {
 public:
  // `openvpn_program`: the program every connect starts (none: every connect
  // is refused); `copy_folder`: where checked profiles are copied.
  PosixServiceHost(std::string ipv4, std::uint16_t port, std::optional<std::string> openvpn_program,
                   std::string copy_folder)
      : network_(std::move(ipv4), port), files_(std::move(copy_folder)), openvpn_program_(std::move(openvpn_program)) {}

  std::unique_ptr<StatusReporter> register_control_handler(std::unique_ptr<ControlHandlerContext> context,
                                                           std::string& error) override;
  Network& network() override { return network_; }
  std::string listen_address() override { return network_.address(); }
  ProcessControl& processes() override { return processes_; }
  ConnectFiles& files() override { return files_; }
  std::optional<std::string> openvpn_program() override { return openvpn_program_; }
  Sleeper& sleeper() override { return sleeper_; }
  Diagnostics& diagnostics() override { return diagnostics_; }

  PosixNetwork& posix_network() { return network_; }
  // Delivers a control code to the registered handler, waiting for the
  // registration if the service main has not got that far; returns false if
  // the service ended first.
  bool deliver_control(std::uint32_t control);
  void mark_finished();

 private:
  PosixNetwork network_;
  PosixProcessControl processes_;
  PosixConnectFiles files_;
  std::optional<std::string> openvpn_program_;
  ThreadSleeper sleeper_;
  StderrDiagnostics diagnostics_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ControlHandlerContext> context_;
  bool finished_ = false;
};

}  // namespace qvh::posix
