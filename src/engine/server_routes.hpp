// Host routes to the servers a profile names by address, by the physical
// gateway.
//
// OpenVPN keeps its tun device and routes across a restart of its own
// (--persist-tun), with a host route for the server it talked to only; when
// the restart turns to another of the profile's servers, the packets for it
// would go into the dead tunnel. With a host route for each such server from
// the start, a restart reaches any of them as a fresh start does, and nothing
// else leaves outside the tunnel meanwhile.
#pragma once

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"

namespace qvpn::engine {

// The hosts of the profile's "remote" options, <connection> blocks included,
// in their order, each once.
std::vector<std::string> profile_server_hosts(std::string_view profile_text);

// Whether `host` is an IPv4 address in OpenVPN's and inet_pton's form.
bool is_ipv4_literal(const std::string& host);

// OpenVPN's options for a host route to each address by the physical gateway.
std::vector<std::string> server_route_args(const std::vector<std::string>& addresses);

// The addresses of the servers the profile gives as IPv4 literals. A server
// given by name gets no route: the local resolver's answer would decide which
// destinations leave outside the tunnel for the whole session, and asking it
// would hold the start (with the kill switch on, until its timeout). A
// restart that turns to such a server and cannot reach it through the dead
// tunnel is ended by the restart watchdog's rebuild. An IPv6 server gets no
// route either.
std::vector<std::string> server_route_addresses(std::string_view profile_text);

// server_route_addresses of the profile file, read off the task threads.
asio::awaitable<std::vector<std::string>> profile_server_addresses(EnginePtr e,
                                                                   std::string profile_path);

}  // namespace qvpn::engine
