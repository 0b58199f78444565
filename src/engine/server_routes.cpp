/*
 * Builds OpenVPN host-route options for the servers a profile names. The text's "remote"
 * directives give their first arguments as hosts, each kept once in order; only IPv4 literals are
 * kept, and each becomes an option group. profile_server_addresses reads the profile file on a
 * blocking thread first.
 */
#include "engine/server_routes.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "openvpn_profile/profile_reader.hpp"
#include "platform/runtime.hpp"

namespace qvpn::engine {

namespace {
// A linear search keeps the first occurrence and the order of appearance: remotes a, b, a give a,
// b.
void add_once(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}
}  // namespace

std::vector<std::string> profile_server_hosts(std::string_view profile_text) {
  std::vector<std::string> hosts;
  for (const auto& d : openvpn_profile::read_profile(profile_text).directives) {
    // A "remote" with no argument or an empty first argument names no host and is skipped.
    if (d.name == "remote" && !d.args.empty() && !d.args[0].empty()) add_once(hosts, d.args[0]);
  }
  return hosts;
}

bool is_ipv4_literal(const std::string& host) {
  in_addr a{};
  // inet_pton returns 1 only for a dotted-quad IPv4 address, so host names and IPv6 addresses give
  // false.
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

std::vector<std::string> server_route_addresses(std::string_view profile_text) {
  std::vector<std::string> out;
  for (auto& host : profile_server_hosts(profile_text)) {
    if (is_ipv4_literal(host)) out.push_back(std::move(host));
  }
  return out;
}

std::vector<std::string> server_route_args(const std::vector<std::string>& addresses) {
  std::vector<std::string> args;
  for (const auto& a : addresses) {
    // Four arguments per address: two addresses give eight.
    args.insert(args.end(), {"--route", a, "255.255.255.255", "net_gateway"});
  }
  return args;
}

asio::awaitable<std::vector<std::string>> profile_server_addresses(EnginePtr e,
                                                                   std::string profile_path) {
  auto job = [path = std::move(profile_path)] {
    std::error_code ec;
    // Only a regular file is read: anything else would not be a profile.
    if (!std::filesystem::is_regular_file(path, ec)) return std::vector<std::string>{};
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::vector<std::string>{};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return server_route_addresses(text);
  };
  // Any exception from the read or the blocking pool yields an empty list, so the session then
  // adds no server routes.
  try {
    co_return co_await e->runtime().run_blocking(std::move(job));
  } catch (...) {
    co_return std::vector<std::string>{};
  }
}

}  // namespace qvpn::engine
