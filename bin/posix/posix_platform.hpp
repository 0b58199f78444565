#pragma once

// The POSIX layer: the same helper core on BSD sockets, posix_spawn and
// signals, so that the service logic runs and is tested natively.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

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
  StartResult start(const std::string& program, const std::vector<std::string>& args) override;
  // The child leads its own process group, so the group is its tree.
  void kill_tree(std::uint32_t pid) override;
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
  PosixServiceHost(std::string ipv4, std::uint16_t port) : network_(std::move(ipv4), port) {}

  std::unique_ptr<StatusReporter> register_control_handler(std::unique_ptr<ControlHandlerContext> context,
                                                           std::string& error) override;
  Network& network() override { return network_; }
  std::string listen_address() override { return network_.address(); }
  ProcessControl& processes() override { return processes_; }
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
  ThreadSleeper sleeper_;
  StderrDiagnostics diagnostics_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<ControlHandlerContext> context_;
  bool finished_ = false;
};

}  // namespace qvh::posix
