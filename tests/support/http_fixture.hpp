// The loopback HTTP(S) server of tests/fixtures/http_server.py, started for a
// test and killed with it.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/runtime.hpp"

#ifndef QVPN_TEST_FIXTURES
#error "QVPN_TEST_FIXTURES must name tests/fixtures"
#endif

namespace qvpn::testing {

// child keeps the server running for as long as the struct lives. A port of 0 means the server
// could not be started or did not report its port.
struct HttpFixtureServer {
  std::optional<Child> child;
  int port = 0;
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// extra: the server's own options (--cert and --key for TLS).
inline HttpFixtureServer start_http_fixture(Runtime& rt, const std::vector<std::string>& extra = {}) {
  using namespace std::chrono_literals;
  SpawnOptions o;
  o.program = "python3";
  o.args = {std::string(QVPN_TEST_FIXTURES) + "/http_server.py"};
  o.args.insert(o.args.end(), extra.begin(), extra.end());
  o.stderr_mode = OutputMode::Inherit;
  // kill_on_drop stops the server when the Child is destroyed, including on an early test failure.
  o.kill_on_drop = true;
  auto c = Child::spawn(rt.executor(), o);
  if (!c.ok()) {
    ADD_FAILURE() << "cannot start the test server: " << c.error();
    return {};
  }
  HttpFixtureServer s;
  // stdout is taken before the Child is moved into the struct, so the fd stays readable here.
  UniqueFd out = c->take_stdout();
  s.child.emplace(std::move(*c));
  std::string line;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Reads until the first newline or 20 s. A 200 ms poll keeps the deadline checked; end of file
  // stops early.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  // The first line must be "PORT n": "PORT 40123\n" gives 40123, since atoi stops at the newline.
  if (line.rfind("PORT ", 0) == 0) s.port = std::atoi(line.c_str() + 5);
  EXPECT_GT(s.port, 0) << "test server did not report its port: " << line;
  return s;
}

}  // namespace qvpn::testing
