// The machine's network as the engine sees it: the physical default route from
// `ip route show default`, the link's carrier from sysfs, and one TCP probe.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_config.hpp"
#include "engine/network_path.hpp"
#include "engine/system_ops.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::engine {

// The first non-tunnel default route in the output of `ip route show default`
// (raw bytes; invalid UTF-8 is repaired first). A default line without "dev"
// ends the search with none.
std::optional<NetworkPath> parse_default_route(std::string_view ip_output);

// The kernel's rules for an interface name: 1 to 15 bytes, no '/', no NUL, no
// white space, not "." or "..". Only a valid name is ever put into a path.
bool valid_interface_name(std::string_view name);

// What a carrier file's content says: false only for exactly "0" (white space
// around it ignored). No content (unreadable file) or content that is not
// UTF-8 counts as usable.
bool carrier_says_usable(std::optional<std::string> file_content);

// Lets a periodic caller refuse to pile up measurements: a route query may
// take up to the system-program limit while ticks come every 500 ms. Whoever
// holds the lease is "the measurement still running"; try_enter gives nothing
// while a lease is alive. The state is shared, so a lease may outlive its gate.
class MeasurementGate {
 public:
  class Lease {
   public:
    Lease(Lease&& other) noexcept : busy_(std::move(other.busy_)) {}
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

   private:
    friend class MeasurementGate;
    explicit Lease(std::shared_ptr<std::atomic<bool>> busy) : busy_(std::move(busy)) {}
    void release();
    std::shared_ptr<std::atomic<bool>> busy_;
  };

  MeasurementGate() : busy_(std::make_shared<std::atomic<bool>>(false)) {}

  std::optional<Lease> try_enter();
  bool busy() const { return busy_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> busy_;
};

class SystemNetworkOps final : public NetworkOps {
 public:
  SystemNetworkOps(Runtime& rt, EngineConfig cfg);

  asio::awaitable<std::optional<NetworkPath>> get_primary_network_path() override;
  asio::awaitable<bool> base_network_path_is_usable(NetworkPath path) override;
  asio::awaitable<std::optional<NetworkPath>> internet_is_reachable() override;
  asio::awaitable<TunnelFacts> tunnel_facts(std::string device) override;
  std::unique_ptr<RouteWatch> watch_routes(std::function<void()> on_change) override;

 private:
  asio::awaitable<std::optional<std::string>> route_device(std::string address, bool ipv6);

  Runtime& rt_;
  EngineConfig cfg_;
};

}  // namespace qvpn::engine
