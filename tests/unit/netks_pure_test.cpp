// Network path parsing, labels, interface names, carrier content and the
// measurement gate; the carrier read goes to real files in a temporary tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "engine/engine_config.hpp"
#include "engine/network_path.hpp"
#include "engine/system_network.hpp"
#include "platform/runtime.hpp"

namespace qvpn::engine {
namespace {

NetworkPath P(std::string dev, std::optional<std::string> gw = std::nullopt) {
  return NetworkPath{std::move(dev), std::move(gw)};
}

std::string show(const std::optional<NetworkPath>& p) {
  if (!p) return "none";
  return "{" + p->interface + ", " + (p->gateway ? "'" + *p->gateway + "'" : "absent") + "}";
}

struct RouteCase {
  const char* name;
  std::string output;
  std::optional<NetworkPath> expected;
};

TEST(NetksParseDefaultRoute, Table) {
  const RouteCase cases[] = {
      {"tunnel first, then physical",
       "default dev tun0 scope link\ndefault via 192.168.1.1 dev eth0 proto dhcp metric 100\n",
       P("eth0", "192.168.1.1")},
      {"leading blanks and carriage return", "   default via 192.168.1.1 dev wlp2s0 proto dhcp\r\n",
       P("wlp2s0", "192.168.1.1")},
      {"first default line without dev stops the search",
       "default via 192.168.1.1 proto dhcp\ndefault via 10.0.0.1 dev eth0\n", std::nullopt},
      {"dev as last token", "default via 192.168.1.1 dev\n", std::nullopt},
      {"via as last token", "default dev eth0 via", P("eth0")},
      {"later dev replaces earlier", "default dev eth0 dev eth1\n", P("eth1")},
      {"later via replaces earlier", "default via a dev eth0 via b\n", P("eth0", "b")},
      {"value token is never a keyword", "default dev via eth0\n", P("via")},
      {"value after via is not a keyword", "default via dev dev eth2\n", P("eth2", "dev")},
      {"tun skipped", "default dev tun0\n", std::nullopt},
      {"tap skipped", "default dev tap1\n", std::nullopt},
      {"utun skipped", "default dev utun3\n", std::nullopt},
      {"tunnel7 skipped", "default dev tunnel7\n", std::nullopt},
      {"short name taken", "default dev ut\n", P("ut")},
      {"wireguard taken", "default via 10.2.0.1 dev wg0\n", P("wg0", "10.2.0.1")},
      {"all tunnels skipped then eth0",
       "default dev tun0\ndefault dev tap1\ndefault dev utun3\n"
       "default dev tunnel7\ndefault dev eth0\n",
       P("eth0")},
      {"only tunnel routes", "default dev tun0\ndefault dev tap0\n", std::nullopt},
      {"no default line", "10.0.0.0/8 dev eth1 proto kernel\n", std::nullopt},
      {"empty output", "", std::nullopt},
      {"only line ends", "\n\r\n\n", std::nullopt},
      {"non-default lines are passed over", "10.0.0.0/8 dev eth1\ndefault via 10.0.0.1 dev eth1\n",
       P("eth1", "10.0.0.1")},
      {"first token merely starting with default", "defaultx dev eth3\n", P("eth3")},
      {"last line without line end", "default via 1.2.3.4 dev eth0", P("eth0", "1.2.3.4")},
      {"default not at the start", "unicast default dev eth0\n", std::nullopt},
      {"unicode white space splits and trims",
       "\u3000default\u00a0via\u20031.2.3.4\u2028dev\teth5\u0085\n", P("eth5", "1.2.3.4")},
      {"linkdown flag", "default via 198.18.0.1 dev vc linkdown\n", P("vc", "198.18.0.1")},
      {"invalid UTF-8 is repaired", "default dev eth\xff\n", P("eth\xEF\xBF\xBD")},
      {"a carriage return inside a line is white space", "default dev eth0\rx\n", P("eth0")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(parse_default_route(c.output)), show(c.expected)) << c.name;
    EXPECT_EQ(parse_default_route(c.output), c.expected) << c.name;
  }
}

TEST(NetksNetworkPath, LabelsAndEquality) {
  EXPECT_EQ(network_path_label(P("eth0", "192.168.1.1")), "eth0 via 192.168.1.1");
  EXPECT_EQ(network_path_label(P("eth0")), "eth0");
  EXPECT_EQ(network_path_label(P("eth0", "")), "eth0");

  struct EqCase {
    NetworkPath a, b;
    bool equal;
  };
  const EqCase cases[] = {
      {P("eth0"), P("eth0", ""), false},
      {P("eth0", "10.0.0.1"), P("eth0", "10.0.0.1"), true},
      {P("eth0"), P("eth0"), true},
      {P("eth0", "10.0.0.1"), P("eth0", "10.0.0.2"), false},
      {P("eth0", "10.0.0.1"), P("eth1", "10.0.0.1"), false},
      {P("eth0", "10.0.0.1"), P("eth0"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << show(c.a) << " vs " << show(c.b);
  }
  const std::optional<NetworkPath> original = P("eth0", "10.0.0.1");
  std::optional<NetworkPath> copy = original;
  EXPECT_EQ(copy, original);
}

TEST(NetksInterfaceName, KernelRules) {
  struct Case {
    std::string name;
    bool valid;
  };
  const Case cases[] = {
      {"eth0", true},
      {"a", true},
      {"123456789012345", true},
      {"1234567890123456", false},
      {"", false},
      {".", false},
      {"..", false},
      {"...", true},
      {".x", true},
      {"../evil", false},
      {"a/b", false},
      {"a b", false},
      {"a\tb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\u00a0b", false},
      {"wlp2s0", true},
      {"eth0.100", true},
      {"br-1f2e3d", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(valid_interface_name(c.name), c.valid) << "'" << c.name << "'";
}

TEST(NetksCarrier, ContentTable) {
  struct Case {
    std::optional<std::string> content;
    bool usable;
  };
  const Case cases[] = {
      {"1\n", true},
      {"0\n", false},
      {" 0 \n", false},
      {"\t0\r\n", false},
      {"0", false},
      {"", true},
      {"01", true},
      {"00", true},
      {"10", true},
      {"2\n", true},
      {std::nullopt, true},
      {"\xff", true},
      {"\u20030\u3000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(carrier_says_usable(c.content), c.usable)
        << (c.content ? "'" + *c.content + "'" : std::string("unreadable"));
  }
}

class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/netks-unit-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::string& root() const { return root_; }
  void write(const std::string& rel, const std::string& content) {
    auto p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

 private:
  std::string root_;
};

TEST(NetksCarrier, ReadsTheCarrierFile) {
  TempTree t;
  t.write("net/up/carrier", "1\n");
  t.write("net/down/carrier", "0\n");
  t.write("net/padded/carrier", " 0 \n");
  t.write("net/empty/carrier", "");
  t.write("net/zero-one/carrier", "01");
  t.write("net/binary/carrier", "\xff\xfe");
  t.write("net/nofile/other", "0\n");
  std::filesystem::create_directories(t.root() + "/net/isdir/carrier");
  // Reachable only by escaping the directory: must never be read.
  t.write("evil/carrier", "0\n");

  Runtime rt(2, 1);
  EngineConfig cfg;
  cfg.sys_class_net = t.root() + "/net";
  SystemNetworkOps ops(rt, cfg);

  struct Case {
    std::string iface;
    bool usable;
  };
  const Case cases[] = {
      {"up", true},     {"down", false},  {"padded", false}, {"empty", true}, {"zero-one", true},
      {"binary", true}, {"nofile", true}, {"missing", true}, {"isdir", true}, {"../evil", true},
  };
  for (const auto& c : cases) {
    bool usable =
        asio::co_spawn(rt.executor(), ops.base_network_path_is_usable(P(c.iface)), asio::use_future)
            .get();
    EXPECT_EQ(usable, c.usable) << c.iface;
  }
  // The same file through the traversal-free spelling does say 0.
  cfg.sys_class_net = t.root() + "/evil/..";
  SystemNetworkOps ops2(rt, cfg);
  EXPECT_FALSE(
      asio::co_spawn(rt.executor(), ops2.base_network_path_is_usable(P("evil")), asio::use_future)
          .get());
}

TEST(NetksMeasurementGate, OneLeaseAtATime) {
  MeasurementGate gate;
  EXPECT_FALSE(gate.busy());
  auto first = gate.try_enter();
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(gate.busy());
  EXPECT_FALSE(gate.try_enter().has_value());

  // Moving a lease keeps the gate busy; only the last owner frees it.
  std::optional<MeasurementGate::Lease> moved(std::move(*first));
  first.reset();
  EXPECT_TRUE(gate.busy());
  moved.reset();
  EXPECT_FALSE(gate.busy());

  auto again = gate.try_enter();
  ASSERT_TRUE(again.has_value());
  auto other = MeasurementGate().try_enter();  // a lease outliving its gate
  ASSERT_TRUE(other.has_value());
  other.reset();
  again.reset();
  EXPECT_TRUE(gate.try_enter().has_value());
}

}  // namespace
}  // namespace qvpn::engine
