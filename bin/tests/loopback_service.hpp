#pragma once

// The core's accept loop on a free loopback port, on a thread of the test
// process, over one platform layer's network, processes, connect files,
// sleeper and diagnostics. Destroying it ends the loop and stops what it
// started.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "service.hpp"

namespace qvh::testing {

template <class NetworkT, class ProcessesT, class FilesT, class SleeperT, class DiagnosticsT>
class LoopbackService {
 public:
  // `openvpn_program`: the configured OpenVPN program; `files_arg`: how
  // FilesT is made (its copy folder); `network_args`: how NetworkT is made to
  // pick a free loopback port.
  template <class FilesArg, class... NetworkArgs>
  LoopbackService(ServiceLimits limits, std::optional<std::string> openvpn_program, FilesArg&& files_arg,
                  NetworkArgs&&... network_args)
      : network_(std::forward<NetworkArgs>(network_args)...),
        files_(std::forward<FilesArg>(files_arg)),
        limits_(limits) {
    state_ = std::make_shared<HelperState>(processes_, files_, std::move(openvpn_program));
    if (auto error = files_.prepare()) return;
    ListenResult listening = network_.listen(kListenBacklog);
    listener_ = std::move(listening.listener);
    if (!listener_ || listener_->set_nonblocking()) return;
    loop_ = std::thread([this] { run_accept_loop(*listener_, stop_, state_, sleeper_, diagnostics_, limits_); });
  }
  LoopbackService(const LoopbackService&) = delete;
  LoopbackService& operator=(const LoopbackService&) = delete;
  ~LoopbackService() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    stop_openvpn_final(*state_);
  }
  bool listening() const { return loop_.joinable(); }
  std::uint16_t port() const { return network_.bound_port(); }
  HelperState& state() { return *state_; }

 private:
  NetworkT network_;
  ProcessesT processes_;
  FilesT files_;
  SleeperT sleeper_;
  DiagnosticsT diagnostics_;
  ServiceLimits limits_;
  std::shared_ptr<HelperState> state_;
  std::unique_ptr<Listener> listener_;
  std::atomic<bool> stop_{false};
  std::thread loop_;
};

}  // namespace qvh::testing
