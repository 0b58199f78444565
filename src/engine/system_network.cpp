/*
 * Measures the machine's network for the engine: it runs the configured ip program to find the
 * physical default route and the device a destination is routed through, reads sysfs and the IPv6
 * address file through the runtime's run_blocking, and probes reachability with one time-limited
 * TCP connect. internet_is_reachable chains route, carrier and probe in that order, stopping at
 * the first failure. The UTF-8 helpers split repaired text at Unicode white space. A netlink watch
 * on its own thread reports each burst of route, address or link changes through a callback.
 */
#include "engine/system_network.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

namespace qvpn::engine {

namespace {

// Unicode White_Space.
bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point of valid UTF-8 at s[i]; returns its length in bytes.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone and continuation bytes are not checked, which is why
  // input must already be valid UTF-8.
  std::size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = 1;  // cannot happen on valid input; stay in bounds
  if (n == 1) {
    cp = b;
  } else {
    // 0x7F >> n masks the lead byte's payload bits: for n=2 the mask is 0x1F, lead 0xC3 gives 3,
    // and continuation 0xA9 then gives (3<<6)|0x29 = 0xE9.
    cp = b & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  return n;
}

// Splits valid UTF-8 at runs of Unicode white space, with no empty tokens.
std::vector<std::string_view> split_ws(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = 0;
  bool in_token = false;
  while (i < s.size()) {
    char32_t cp = 0;
    std::size_t n = decode_at(s, i, cp);
    if (is_unicode_ws(cp)) {
      // Multi-byte spaces such as U+00A0 end a token just as ASCII blanks do, and a run of them
      // yields no empty token.
      if (in_token) out.push_back(s.substr(start, i - start));
      in_token = false;
    } else if (!in_token) {
      in_token = true;
      start = i;
    }
    i += n;
  }
  if (in_token) out.push_back(s.substr(start));
  return out;
}

bool contains_unicode_ws(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    i += decode_at(s, i, cp);
    if (is_unicode_ws(cp)) return true;
  }
  return false;
}

bool is_tunnel_interface(std::string_view name) {
  // A prefix test only, so "tap1" and "utun3" count as tunnels and their default routes are
  // skipped.
  return name.starts_with("tun") || name.starts_with("tap") || name.starts_with("utun");
}

// The whole file, or nothing when any step of the read fails.
std::optional<std::string> read_whole_file(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program exec'd while the file is open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[256];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::optional<NetworkPath> parse_default_route(std::string_view ip_output) {
  // Repair comes first because split_ws and trim_unicode_ws assume valid UTF-8.
  const std::string text = to_valid_utf8(ip_output);
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);

    line = trim_unicode_ws(line);
    if (!line.starts_with("default")) continue;

    const auto tokens = split_ws(line);
    std::optional<std::string_view> dev, via;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (i + 1 < tokens.size() && tokens[i] == "dev") {
        dev = tokens[++i];
      } else if (i + 1 < tokens.size() && tokens[i] == "via") {
        via = tokens[++i];
      }
    }
    if (!dev) return std::nullopt;
    if (is_tunnel_interface(*dev)) continue;

    NetworkPath p;
    p.interface = std::string(*dev);
    if (via) p.gateway = std::string(*via);
    return p;
  }
  return std::nullopt;
}

bool valid_interface_name(std::string_view name) {
  // 15 bytes is the kernel's 16-byte name buffer less its terminating NUL.
  if (name.empty() || name.size() > 15) return false;
  if (name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\0' || c == ' ' || (c >= '\t' && c <= '\r')) return false;
  }
  // Names come from repaired text, but a caller may hand in anything.
  if (!is_valid_utf8(name)) return true;
  return !contains_unicode_ws(name);
}

bool carrier_says_usable(std::optional<std::string> file_content) {
  // "0\n" trims to "0" and means no carrier; "1\n" is usable.
  if (!file_content || !is_valid_utf8(*file_content)) return true;
  return trim_unicode_ws(*file_content) != "0";
}

MeasurementGate::Lease& MeasurementGate::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    busy_ = std::move(other.busy_);
  }
  return *this;
}

void MeasurementGate::Lease::release() {
  // busy_ is reset, so a second release, after a move or in the destructor, does nothing.
  if (busy_) busy_->store(false);
  busy_.reset();
}

std::optional<MeasurementGate::Lease> MeasurementGate::try_enter() {
  bool expected = false;
  // Only one caller can flip false to true, so concurrent try_enter calls get at most one lease.
  if (!busy_->compare_exchange_strong(expected, true)) return std::nullopt;
  return Lease(busy_);
}

SystemNetworkOps::SystemNetworkOps(Runtime& rt, EngineConfig cfg) : rt_(rt), cfg_(std::move(cfg)) {}

asio::awaitable<std::optional<NetworkPath>> SystemNetworkOps::get_primary_network_path() {
  SpawnOptions opts;
  opts.program = cfg_.ip_program;
  opts.args = {"route", "show", "default"};
  opts.stdin_mode = StdinMode::Null;
  opts.stdout_mode = OutputMode::Pipe;
  opts.stderr_mode = OutputMode::Null;
  opts.kill_on_drop = true;
  opts.new_process_group = true;  // the time limit then ends whatever it started
  opts.c_locale = true;  // as everywhere, whatever language the desktop speaks
  auto run = co_await run_and_capture(std::move(opts), cfg_.system_program_limit);
  // A spawn failure, a run past the system-program limit or a non-zero exit all mean no path.
  if (!run.ok() || run->timed_out || !run->status.success()) co_return std::nullopt;
  co_return parse_default_route(run->out);
}

asio::awaitable<bool> SystemNetworkOps::base_network_path_is_usable(NetworkPath path) {
  // A name that could escape the directory is not looked at; like an
  // unreadable carrier file it does not count as a loss.
  if (!valid_interface_name(path.interface)) co_return true;
  // With sys_class_net "/sys/class/net" and interface "eth0" this reads
  // "/sys/class/net/eth0/carrier".
  std::string file = cfg_.sys_class_net + "/" + path.interface + "/carrier";
  // Named rather than a temporary of the co_await expression: g++ 12 destroys
  // such closure temporaries twice.
  auto read = [file] { return read_whole_file(file); };
  auto content = co_await rt_.run_blocking(std::move(read));
  co_return carrier_says_usable(std::move(content));
}

asio::awaitable<std::optional<NetworkPath>> SystemNetworkOps::internet_is_reachable() {
  using namespace asio::experimental::awaitable_operators;
  auto path = co_await get_primary_network_path();
  if (!path) co_return std::nullopt;
  // A missing default route or lost carrier answers none without opening any socket.
  if (!co_await base_network_path_is_usable(*path)) co_return std::nullopt;

  asio::error_code ec;
  // make_address parses only literal addresses, so a host name in probe_host fails here and the
  // probe answers none.
  auto address = asio::ip::make_address(cfg_.probe_host, ec);
  if (ec) co_return std::nullopt;
  const asio::ip::tcp::endpoint target(address, cfg_.probe_port);

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(cfg_.probe_timeout);
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  // The || operator races the connect against the timer and cancels the loser; index 0 means the
  // connect finished first, successful or not.
  auto outcome = co_await (socket.async_connect(target, token) || timer.async_wait(token));
  if (outcome.index() != 0) co_return std::nullopt;  // the limit passed first
  auto [connect_ec] = std::get<0>(outcome);
  if (connect_ec) co_return std::nullopt;
  socket.close(ec);
  co_return path;
}

}  // namespace qvpn::engine

namespace qvpn::engine {

asio::awaitable<std::optional<std::string>> SystemNetworkOps::route_device(std::string address,
                                                                           bool ipv6) {
  SpawnOptions opts;
  opts.program = cfg_.ip_program;
  if (ipv6) opts.args = {"-6", "route", "get", address};
  else opts.args = {"route", "get", address};
  opts.stdin_mode = StdinMode::Null;
  opts.stdout_mode = OutputMode::Pipe;
  opts.stderr_mode = OutputMode::Null;
  opts.kill_on_drop = true;
  opts.new_process_group = true;
  opts.c_locale = true;
  auto run = co_await run_and_capture(std::move(opts), cfg_.system_program_limit);
  // No route ("Network is unreachable") is a non-zero exit.
  if (!run.ok() || run->timed_out || !run->status.success()) co_return std::nullopt;
  co_return route_get_device(run->out);
}

asio::awaitable<TunnelFacts> SystemNetworkOps::tunnel_facts(std::string device) {
  TunnelFacts f;
  if (!valid_interface_name(device)) co_return f;
  std::string flags_file = cfg_.sys_class_net + "/" + device + "/flags";
  std::string inet6_file = cfg_.proc_if_inet6;
  auto read = [flags_file, inet6_file] {
    return std::pair{read_whole_file(flags_file), read_whole_file(inet6_file)};
  };
  auto [flags, inet6] = co_await rt_.run_blocking(std::move(read));
  // Unlike the carrier rule, an unreadable flags file counts as down.
  f.device_up = flags && flags_say_up(*flags);
  f.device_has_ipv6 = inet6 && has_global_ipv6(*inet6, device);
  // A device that is down decides alone: no route can go through it.
  if (!f.device_up) co_return f;
  // Each address costs one run of ip, in sequence, each bounded by the system-program limit.
  for (std::string_view a : kTunnelCheckIpv4) {
    RouteLookup r{std::string(a), std::nullopt};
    r.device = co_await route_device(r.address, false);
    f.routes.push_back(std::move(r));
  }
  if (f.device_has_ipv6) {
    RouteLookup r{std::string(kTunnelCheckIpv6), std::nullopt};
    r.device = co_await route_device(r.address, true);
    f.routes.push_back(std::move(r));
  }
  co_return f;
}

namespace {

// A netlink socket on the route, address and link groups, read on a thread
// of its own; an eventfd ends the thread.
class NetlinkRouteWatch final : public NetworkOps::RouteWatch {
 public:
  explicit NetlinkRouteWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {
    // SOCK_NONBLOCK lets the drain loop's recv return once the queue is empty instead of blocking.
    nl_ = UniqueFd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!nl_) {
      // On any failure no thread starts, so the destructor joins nothing; failure() is how the
      // caller learns of it.
      failure_ = std::string("netlink socket: ") + std::strerror(errno);
      return;
    }
    stop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_) {
      failure_ = std::string("eventfd: ") + std::strerror(errno);
      return;
    }
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR |
                  RTMGRP_IPV6_ROUTE;
    if (::bind(nl_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      failure_ = std::string("netlink bind: ") + std::strerror(errno);
      return;
    }
    thread_ = std::thread([this] { run(); });
  }
  std::optional<std::string> failure() const override { return failure_; }
  ~NetlinkRouteWatch() override {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
      thread_.join();
    }
  }

 private:
  void run() {
    char buf[16384];
    for (;;) {
      pollfd p[2] = {{nl_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop wins even when messages are also pending.
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      // One call for the whole burst that is there now (OpenVPN adds its
      // routes one after another).
      bool any = false;
      for (;;) {
        ssize_t n = ::recv(nl_.get(), buf, sizeof buf, 0);
        // ENOBUFS means the kernel dropped messages on overflow, which still signals a change.
        if (n > 0 || (n < 0 && errno == ENOBUFS)) {
          any = true;  // an overrun still means that something changed
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // The callback runs on the watch thread, once per drained burst.
      if (any) on_change_();
    }
  }

  std::function<void()> on_change_;
  std::optional<std::string> failure_;
  UniqueFd nl_;
  UniqueFd stop_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkOps::RouteWatch> SystemNetworkOps::watch_routes(
    std::function<void()> on_change) {
  return std::make_unique<NetlinkRouteWatch>(std::move(on_change));
}

}  // namespace qvpn::engine
