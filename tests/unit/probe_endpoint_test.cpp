// The test programs' --probe: an IPv4 address and a whole port number 1-65535.
#include "support/probe_endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace {

struct Case {
  std::string_view text;
  bool ok;
  std::string_view host;
  std::uint16_t port;
};

TEST(ProbeEndpoint, ParsesOnlyIpv4AndAWholePort) {
  const Case cases[] = {
      {"198.18.200.1:443", true, "198.18.200.1", 443},
      {"127.0.0.1:1", true, "127.0.0.1", 1},
      {"10.0.0.1:65535", true, "10.0.0.1", 65535},
      {"1.2.3.4:80x", false, "", 0},
      {"1.2.3.4: 80", false, "", 0},
      {"1.2.3.4:+80", false, "", 0},
      {"1.2.3.4:", false, "", 0},
      {"1.2.3.4:0", false, "", 0},
      {"1.2.3.4:65536", false, "", 0},
      {"1.2.3.4:99999999999", false, "", 0},
      {"1.2.3.4", false, "", 0},
      {":443", false, "", 0},
      {"localhost:443", false, "", 0},
      {"1.2.3:443", false, "", 0},
      {"1.2.3.256:443", false, "", 0},
      {"::1:443", false, "", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_probe_endpoint(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(got->host, c.host) << c.text;
      EXPECT_EQ(got->port, c.port) << c.text;
    }
  }
}

}  // namespace
