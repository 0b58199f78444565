#include "engine/server_routes.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "openvpn_profile/profile_reader.hpp"
#include "platform/runtime.hpp"

namespace qvpn::engine {

namespace {
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::vector<std::string> resolve_ipv4(const std::string& host) {
  std::vector<std::string> out;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, &::freeaddrinfo);
  for (addrinfo* a = res; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(a->ai_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) add_once(out, text);
  }
  return out;
}
}  // namespace

std::vector<std::string> profile_server_hosts(std::string_view profile_text) {
  std::vector<std::string> hosts;
  for (const auto& d : openvpn_profile::read_profile(profile_text).directives) {
    if (d.name == "remote" && !d.args.empty() && !d.args[0].empty()) add_once(hosts, d.args[0]);
  }
  return hosts;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::vector<std::string> server_route_args(const std::vector<std::string>& addresses) {
  std::vector<std::string> args;
  for (const auto& a : addresses) {
    args.insert(args.end(), {"--route", a, "255.255.255.255", "net_gateway"});
  }
  return args;
}

asio::awaitable<std::vector<std::string>> profile_server_addresses(EnginePtr e,
                                                                   std::string profile_path) {
  auto job = [path = std::move(profile_path)] {
    std::vector<std::string> out;
    std::error_code ec;
    // Only a regular file is read: anything else would not be a profile.
    if (!std::filesystem::is_regular_file(path, ec)) return out;
    std::ifstream in(path, std::ios::binary);
    if (!in) return out;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& host : profile_server_hosts(text)) {
      if (is_ipv4_literal(host)) {
        add_once(out, host);
        continue;
      }
      in6_addr v6{};
      if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) continue;
      for (auto& a : resolve_ipv4(host)) add_once(out, std::move(a));
    }
    return out;
  };
  try {
    co_return co_await e->runtime().run_blocking(std::move(job));
  } catch (...) {
    co_return std::vector<std::string>{};
  }
}

}  // namespace qvpn::engine
