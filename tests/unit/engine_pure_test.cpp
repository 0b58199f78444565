/*
 * Table-driven checks of the engine's pure decisions, none of which start a process or touch the
 * network. They cover recognising a URL, recognising an OpenVPN an earlier run left, status texts,
 * clock conversion, splitting OpenVPN's output into lines, reading its log markers, judging
 * whether the tunnel is there, server host routes, picking the next ready session source and a
 * session's outcome, and refusing a profile. Each test lists its cases as rows of input and
 * expected result, then loops over them once. Every expectation carries the row's input or name,
 * so a failure shows the case that broke.
 */
#include <gtest/gtest.h>

#include "engine/leftover_openvpn.hpp"
#include "engine/line_splitter.hpp"
#include "engine/profile.hpp"
#include "engine/profile_check.hpp"
#include "engine/server_routes.hpp"
#include "engine/session_decisions.hpp"
#include "engine/tunnel_check.hpp"
#include "engine/status.hpp"
#include "engine/engine.hpp"

namespace qvpn::engine {
namespace {

TEST(LooksLikeUrl, Table) {
  struct Case { const char* in; bool url; };
  const Case cases[] = {
      {"http://", true},          {"https://", true},        {"https:/", false},
      {"http:/", false},          {"HTTP://x", false},       {"Https://x", false},
      {" http://x", false},       {"http://a/b.ovpn", true}, {"/tmp/a.ovpn", false},
      {"", false},                {"ftp://x", false},        {"httpsx://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_url(c.in), c.url) << c.in;
}

// Only the engine's own OpenVPN is taken for one an earlier run left: the same
// user, the binary, the engine's command line with both files in the
// private directory.
TEST(LeftoverOpenvpn, TheEnginesOwnCommandLineOnly) {
  // The rule names the expected user, the OpenVPN binary, and the private directory both as given
  // and as its real path.
  LeftoverRule rule;
  rule.uid = 1000;
  rule.openvpn_binaries = {"/usr/sbin/openvpn"};
  rule.private_dirs = {"/tmp/quelmar-vpn-desktop", "/real/tmp/quelmar-vpn-desktop"};
  const std::string dir = "/tmp/quelmar-vpn-desktop/";
  const std::vector<std::string> engine_line = {
      "/usr/sbin/openvpn", "--config",       dir + "config-3.ovpn", "--auth-user-pass",
      dir + "auth-3.txt",  "--auth-nocache", "--verb",              "3"};
  struct Case {
    const char* name;
    uid_t real, effective;
    std::string exe;
    std::vector<std::string> argv;
    std::optional<std::string> auth;
  };
  // Builds a near miss of the engine's line by replacing one argument: with(4, …) swaps the file
  // after --auth-user-pass, and with(2, …) swaps the profile.
  auto with = [&](std::size_t i, std::string v) {
    auto a = engine_line;
    a[i] = std::move(v);
    return a;
  };
  // The expected answer is the credentials file, only when user, effective user, binary, argument
  // order and both files in a private directory all match.
  const Case cases[] = {
      {"the engine's", 1000, 1000, "/usr/sbin/openvpn", engine_line, dir + "auth-3.txt"},
      {"the real path of the directory", 1000, 1000, "/usr/sbin/openvpn",
       with(4, "/real/tmp/quelmar-vpn-desktop/auth-3.txt"),
       "/real/tmp/quelmar-vpn-desktop/auth-3.txt"},
      {"another user's", 1001, 1001, "/usr/sbin/openvpn", engine_line, std::nullopt},
      {"raised to root", 1000, 0, "/usr/sbin/openvpn", engine_line, std::nullopt},
      {"another binary", 1000, 1000, "/usr/bin/python3", engine_line, std::nullopt},
      {"a deleted binary", 1000, 1000, "/usr/sbin/openvpn (deleted)", engine_line, std::nullopt},
      {"a profile elsewhere", 1000, 1000, "/usr/sbin/openvpn", with(2, "/home/u/my.ovpn"),
       std::nullopt},
      {"credentials elsewhere", 1000, 1000, "/usr/sbin/openvpn", with(4, "/home/u/auth-3.txt"),
       std::nullopt},
      {"a subdirectory", 1000, 1000, "/usr/sbin/openvpn", with(4, dir + "x/auth-3.txt"),
       std::nullopt},
      {"climbing out", 1000, 1000, "/usr/sbin/openvpn", with(4, dir + "../auth-3.txt"),
       std::nullopt},
      {"another file name", 1000, 1000, "/usr/sbin/openvpn", with(4, dir + "auth-x.txt"),
       std::nullopt},
      {"a relative path", 1000, 1000, "/usr/sbin/openvpn", with(4, "auth-3.txt"), std::nullopt},
      {"options in another order", 1000, 1000, "/usr/sbin/openvpn",
       with(1, "--auth-user-pass"), std::nullopt},
      {"too short", 1000, 1000, "/usr/sbin/openvpn",
       std::vector<std::string>(engine_line.begin(), engine_line.begin() + 4), std::nullopt},
  };
  for (const auto& c : cases) {
    ProcessFacts f{c.real, c.effective, c.exe, c.argv};
    EXPECT_EQ(engine_openvpn_auth_file(f, rule), c.auth) << c.name;
  }
}

TEST(StatusText, EveryCodeHasItsText) {
  EXPECT_EQ(status_text(VpnStatus::Disconnected), "disconnected");
  EXPECT_EQ(status_text(VpnStatus::WaitingNetwork), "waiting_network");
  EXPECT_EQ(status_text(VpnStatus::Connecting), "connecting");
  EXPECT_EQ(status_text(VpnStatus::Connected), "connected");
}

// Seconds and nanoseconds become milliseconds, with nanoseconds truncated: 1 s + 999999999 ns
// gives 1999, and 1700000000 s + 1500000 ns gives 1700000000001. A time before the epoch clamps to
// 0.
TEST(NowMs, ClockBeforeEpochGivesZero) {
  EXPECT_EQ(ms_since_epoch(-1, 999999999), 0u);
  EXPECT_EQ(ms_since_epoch(0, 0), 0u);
  EXPECT_EQ(ms_since_epoch(1, 999999999), 1999u);
  EXPECT_EQ(ms_since_epoch(1700000000, 1500000), 1700000000001u);
  EXPECT_GT(now_ms(), 1600000000000u);
}

TEST(LineSplitter, LinesAsTheyAreForwarded) {
  struct Case {
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
  };
  // One CR before LF is dropped, and a CR at the end of a chunk waits for the next one ("a\r" then
  // "\n" gives "a"). Each invalid byte becomes U+FFFD, a truncated sequence at the end becomes
  // one, and empty input gives no lines.
  const Case cases[] = {
      {{"a\nb\n"}, {"a", "b"}},
      {{"a\r\n"}, {"a"}},
      {{"a\r\r\n"}, {"a\r"}},
      {{"\n"}, {""}},
      {{"last"}, {"last"}},
      {{"sp", "lit\nend"}, {"split", "end"}},
      {{"a\r", "\n"}, {"a"}},
      {{"\r"}, {""}},
      {{"bad \xff\xfe!\n"}, {"bad \xEF\xBF\xBD\xEF\xBF\xBD!"}},
      {{"trunc \xe2\x82"}, {"trunc \xEF\xBF\xBD"}},
      {{""}, {}},
  };
  for (const auto& c : cases) {
    // A fresh splitter per case, so bytes held back from one case never leak into the next.
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks)
      for (auto& l : s.feed(ch)) got.push_back(l);
    // finish() flushes a last line that had no newline.
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.chunks);
  }
}

// `up`: the tunnel is reported connected at that line. A line counts only as
// OpenVPN begins it (after its time stamp): what a peer can write (a
// certificate's name, a pushed option, a control message) is echoed inside
// other lines.
TEST(SessionMarkers, CaseSensitiveSuccessWhileDownRestartWhileUp) {
  // up is the state before the line; success, restart and auth stand for the markers scan_line
  // must report.
  struct Case { const char* line; bool up; bool success; bool restart; bool auth; };
  const Case cases[] = {
      {"Mon Initialization Sequence Completed", false, false, false, false},
      {"2026-12-17 07:42:11 Initialization Sequence Completed", false, true, false, false},
      {"Initialization Sequence Completed", false, true, false, false},
      {"Initialization Sequence Completed", true, false, false, false},
      {"initialization sequence completed", false, false, false, false},
      // OpenVPN's word that a step of setting up the tunnel failed.
      {"2026-12-17 07:42:11 Initialization Sequence Completed With Errors", false, false, false,
       false},
      // An impostor's self-signed certificate, named after the success line.
      {"2026-12-17 07:42:11 VERIFY ERROR: depth=0, error=self-signed certificate: "
       "CN=Initialization Sequence Completed, serial=1",
       false, false, false, false},
      {"2026-12-17 07:42:11 VERIFY ERROR: depth=0, error=self-signed certificate: CN=AUTH_FAILED",
       false, false, false, false},
      {"AUTH: Received control message: AUTH_FAILED", false, false, false, true},
      {"2026-12-17 07:42:11 AUTH: Received control message: AUTH_FAILED,bad login", false, false,
       false, true},
      {"auth_failed", false, false, false, false},
      {"SIGTERM[soft,auth-failure] received, process exiting", true, false, false, true},
      // Only OpenVPN's whole line is success: text after it is not OpenVPN's.
      {"Initialization Sequence Completed AUTH_FAILED", false, false, false, false},
      {"PUSH: Received control message: 'PUSH_REPLY,echo AUTH_FAILED'", true, false, false, false},
      {"PUSH: Received control message: 'PUSH_REPLY,echo Initialization Sequence Completed'",
       false, false, false, false},
      {"AUTH-FAILURE", false, false, false, false},
      // OpenVPN restarting by itself, as 2.6 says it.
      {"2026-12-17 07:42:11 [qvpn-e2e-server] Inactivity timeout (--ping-restart), restarting", true,
       false, false, false},
      {"2026-12-17 07:42:11 SIGUSR1[soft,ping-restart] received, process restarting", true, false,
       true, false},
      {"SIGUSR1[soft,tls-error] received, process restarting", true, false, true, false},
      {"SIGHUP[hard,] received, process restarting", true, false, true, false},
      {"Restart pause, 5 second(s)", true, false, true, false},
      {"sighup[hard,] received", true, false, false, false},
      {"restart pause, 5 second(s)", true, false, false, false},
      {"2026-12-17 07:42:11 SIGUSR1[hard,] received, process restarting", true, false, false, false},
      {"2026-12-17 07:42:11 SIGHUP[hard,] received, process restarting", true, false, true, false},
      {"2026-12-17 07:42:12 Restart pause, 5 second(s)", true, false, true, false},
      // Text the server controls, echoed inside OpenVPN's own lines.
      {"2026-12-17 07:42:11 PUSH: Received control message: 'PUSH_REPLY,route-gateway 10.8.0.1,"
       "echo SIGHUP,echo process restarting'",
       true, false, false, false},
      {"PUSH: Received control message: 'PUSH_REPLY,echo Restart pause, 5 second(s)'", true, false,
       false, false},
      {"2026-12-17 07:42:11 AUTH: Received control message: SIGHUP received, Restart pause", true,
       false, false, false},
      {"2026-12-17 07:42:11 PUSH: Received control message: 'PUSH_REPLY,echo "
       "SIGHUP[hard,] received, process restarting'",
       true, false, false, false},
      // Before the tunnel is up a retry is part of connecting; after a restart
      // line only the next success line counts.
      {"SIGUSR1[soft,connection-reset] received, process restarting", false, false, false, false},
      {"Restart pause, 1 second(s)", false, false, false, false},
      {"SIGTERM[hard,] received, process exiting", true, false, false, false},
  };
  for (const auto& c : cases) {
    // The second argument says whether the tunnel was already reported up when this line arrived.
    auto m = scan_line(c.line, c.up);
    EXPECT_EQ(m.success, c.success) << c.line;
    EXPECT_EQ(m.restart, c.restart) << c.line;
    EXPECT_EQ(m.auth_failed, c.auth) << c.line;
  }
  // Once the tunnel has been up, a restart that fails and restarts again is
  // still a restart (each one re-arms the restart watchdog).
  EXPECT_TRUE(scan_line("SIGUSR1[soft,tls-error] received, process restarting", false, true).restart);
  // Without the third argument, a restart line seen while down is only a retry during connecting.
  EXPECT_FALSE(scan_line("SIGUSR1[soft,tls-error] received, process restarting", false).restart);
}

// The device OpenVPN made and the route adds it reports, as it begins them.
TEST(SessionMarkers, DeviceAndRouteAdds) {
  struct Case {
    const char* line;
    std::optional<std::string> device, route_add;
    bool failed, exists;
  };
  // The device comes from "TUN/TAP device X opened" or "DCO device X opened", and route_add is the
  // prefix of a net_route_v4_add or net_route_v6_add line. The "route exists" note counts as both
  // failed and exists, and quoted pushed text counts as neither.
  const Case cases[] = {
      {"2026-12-17 07:42:11 TUN/TAP device tun0 opened", "tun0", {}, false, false},
      {"DCO device tun3 opened", "tun3", {}, false, false},
      {"TUN/TAP device tun0 closed", {}, {}, false, false},
      {"VERIFY ERROR: CN=TUN/TAP device tun9 opened", {}, {}, false, false},
      {"2026-12-17 07:42:11 net_route_v4_add: 0.0.0.0/1 via 198.19.0.1 dev [NULL] table 0 metric -1",
       {}, "0.0.0.0/1", false, false},
      {"net_route_v6_add: ::/3 -> :: metric -1 dev tun0", {}, "::/3", false, false},
      {"2026-12-17 07:42:11 NOTE: Linux route add command failed because route exists", {}, {},
       true, true},
      {"2026-12-17 07:42:11 ERROR: Linux route add command failed", {}, {}, true, false},
      {"ERROR: Linux IPv6 route add command failed", {}, {}, true, false},
      {"sitnl_send: rtnl: generic error (-17): File exists", {}, {}, false, false},
      {"PUSH: Received control message: 'PUSH_REPLY,echo ERROR: Linux route add command failed'",
       {}, {}, false, false},
  };
  for (const auto& c : cases) {
    auto m = scan_line(c.line, false);
    EXPECT_EQ(m.device, c.device) << c.line;
    EXPECT_EQ(m.route_add, c.route_add) << c.line;
    EXPECT_EQ(m.route_failed, c.failed) << c.line;
    EXPECT_EQ(m.route_exists, c.exists) << c.line;
  }
  // Only an exact /32 of a listed server is harmless: a /24 holding one of them, the half default
  // route, or no route at all are not.
  const std::vector<std::string> servers = {"198.18.61.2", "198.18.61.3"};
  EXPECT_TRUE(route_exists_is_harmless("198.18.61.3/32", servers));
  EXPECT_FALSE(route_exists_is_harmless("0.0.0.0/1", servers));
  EXPECT_FALSE(route_exists_is_harmless("198.18.61.0/24", servers));
  EXPECT_FALSE(route_exists_is_harmless(std::nullopt, servers));
}

// The tunnel is there only when the device OpenVPN named is up and every
// route lookup goes by it.
TEST(TunnelCheck, VerdictTable) {
  auto facts = [](bool up, std::vector<RouteLookup> r) {
    TunnelFacts f;
    f.device_up = up;
    f.routes = std::move(r);
    return f;
  };
  struct Case {
    const char* name;
    std::string device;
    TunnelFacts facts;
    std::optional<std::string> why;
  };
  // why is empty when the tunnel is there, otherwise the reason text the verdict must give.
  const Case cases[] = {
      {"through the tunnel", "tun0",
       facts(true, {{"64.0.0.1", "tun0"}, {"160.0.0.1", "tun0"}}), std::nullopt},
      {"no device named", "", facts(true, {{"64.0.0.1", "tun0"}}),
       "OpenVPN named no tun device"},
      {"device down", "tun0", facts(false, {{"64.0.0.1", "tun0"}}),
       "the tun device tun0 is not up"},
      {"a local network's route", "tun0",
       facts(true, {{"64.0.0.1", "tun0"}, {"160.0.0.1", "eth0"}}),
       "the kernel sends traffic for 160.0.0.1 by eth0, not by tun0"},
      {"another tunnel's routes", "tun1", facts(true, {{"64.0.0.1", "tun0"}}),
       "the kernel sends traffic for 64.0.0.1 by tun0, not by tun1"},
      {"no route", "tun0", facts(true, {{"2001:db8::1", std::nullopt}}),
       "the kernel has no route for 2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(tunnel_verdict(c.device, c.facts), c.why) << c.name;

  // The device is the word after "dev" on the first line. When "dev" only appears on a later line,
  // or the text is empty, there is none.
  EXPECT_EQ(route_get_device("64.0.0.1 via 198.19.0.1 dev tun0 src 198.19.0.2 uid 0 \n    cache \n"),
            "tun0");
  EXPECT_EQ(route_get_device("2001:db8::1 from :: dev tun0 proto kernel src 2001:db8:19::1000 "
                             "metric 1024 pref medium\n"),
            "tun0");
  EXPECT_EQ(route_get_device("local 127.0.0.1 dev lo table local src 127.0.0.1\n"), "lo");
  EXPECT_EQ(route_get_device("64.0.0.1 via 10.0.0.1\n    dev eth0\n"), std::nullopt);
  EXPECT_EQ(route_get_device(""), std::nullopt);

  // The interface flags are hex text; 0x1091 and 0x1090 differ only in the lowest bit, the
  // kernel's up flag.
  EXPECT_TRUE(flags_say_up("0x1091\n"));
  EXPECT_FALSE(flags_say_up("0x1090\n"));
  EXPECT_FALSE(flags_say_up(""));

  // Lines in the kernel's if_inet6 form: address, index, prefix length, scope, flags, device.
  // Scope 20 is link-local and 00 is global. The first line alone is link-local only, so tun0 has
  // no global address there.
  const std::string inet6 =
      "fe80000000000000000000000000abcd 05 40 20 80     tun0\n"
      "20010db8001900000000000000001000 05 40 00 80     tun0\n"
      "20010db8001800000000000000000002 02 40 00 80  eth0\n";
  EXPECT_TRUE(has_global_ipv6(inet6, "tun0"));
  EXPECT_TRUE(has_global_ipv6(inet6, "eth0"));
  EXPECT_FALSE(has_global_ipv6(inet6, "tun1"));
  EXPECT_FALSE(has_global_ipv6(inet6.substr(0, inet6.find('\n') + 1), "tun0"));
}

// Every server a profile gives as an IPv4 address gets a host route by the
// physical gateway; a name or an IPv6 address none.
TEST(ServerRoutes, EveryRemoteOfTheProfileGivenByIpv4Address) {
  // The profile mixes a name, a remote inside <connection>, a repeated address and an IPv6
  // address.
  const std::string profile =
      "client\nremote 198.18.61.2 1194\nremote vpn.example.net 443 tcp\n"
      "<connection>\nremote 198.18.61.3 1195 udp\n</connection>\n"
      "remote 198.18.61.2 1196\nremote 2001:db8::5\n";
  EXPECT_EQ(profile_server_hosts(profile),
            (std::vector<std::string>{"198.18.61.2", "vpn.example.net", "198.18.61.3",
                                      "2001:db8::5"}));
  EXPECT_EQ(server_route_addresses(profile),
            (std::vector<std::string>{"198.18.61.2", "198.18.61.3"}));
  EXPECT_TRUE(server_route_addresses("client\nremote localhost 1194\n").empty());
  EXPECT_TRUE(is_ipv4_literal("198.18.61.2"));
  EXPECT_FALSE(is_ipv4_literal("vpn.example.net"));
  EXPECT_FALSE(is_ipv4_literal("2001:db8::5"));
  EXPECT_EQ(server_route_args({"198.18.61.2", "198.18.61.3"}),
            (std::vector<std::string>{"--route", "198.18.61.2", "255.255.255.255", "net_gateway",
                                      "--route", "198.18.61.3", "255.255.255.255",
                                      "net_gateway"}));
  EXPECT_TRUE(server_route_args({}).empty());
}

TEST(SessionSources, FirstReadyInCyclicOrder) {
  using S = SessionSource;
  using Ready = std::array<bool, kSessionSources>;
  // Ready is indexed by source number, and the second argument is where the search starts,
  // wrapping past the end.
  Ready none{};
  EXPECT_FALSE(pick_ready_source(none, 2).has_value());
  // Ready at 0 (Stop) and 3 (Exit): start 1 finds 3, and start 4 wraps round to 0.
  Ready stop_and_exit{true, false, false, true, false};
  EXPECT_EQ(pick_ready_source(stop_and_exit, 0), S::Stop);
  EXPECT_EQ(pick_ready_source(stop_and_exit, 1), S::Exit);
  EXPECT_EQ(pick_ready_source(stop_and_exit, 3), S::Exit);
  EXPECT_EQ(pick_ready_source(stop_and_exit, 4), S::Stop);
  Ready line_only{false, true, false, false, false};
  for (int start = 0; start < kSessionSources; ++start)
    EXPECT_EQ(pick_ready_source(line_only, start), S::Line);
  // Every source wins for some start: none can starve the others.
  Ready all{true, true, true, true, true};
  // With every source ready, the pick is the start itself, so rotating the start reaches each
  // source.
  for (int start = 0; start < kSessionSources; ++start)
    EXPECT_EQ(static_cast<int>(*pick_ready_source(all, start)), start);
}

TEST(SessionOutcomes, ExitAndDeadlineTable) {
  using E = SessionEnd;
  struct Case { bool stop, connected, wanted, reachable; E exit; bool probe; };
  // Stopping or having connected ends as Disconnected without a probe. An unwanted exit before
  // connecting is an Error without a probe. A wanted one needs a probe: no internet means
  // WaitingNetwork, otherwise Error.
  const Case cases[] = {
      {true, false, true, false, E::Disconnected, false},
      {false, true, true, false, E::Disconnected, false},
      {false, false, true, false, E::WaitingNetwork, true},
      {false, false, true, true, E::Error, true},
      {false, false, false, false, E::Error, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(exit_outcome(c.stop, c.connected, c.wanted, c.reachable), c.exit);
    EXPECT_EQ(exit_needs_probe(c.stop, c.connected, c.wanted), c.probe);
  }
  // Only true followed by false gives WaitingNetwork; either other combination is an Error.
  EXPECT_EQ(deadline_outcome(true, false), E::WaitingNetwork);
  EXPECT_EQ(deadline_outcome(true, true), E::Error);
  EXPECT_EQ(deadline_outcome(false, false), E::Error);
  EXPECT_EQ(exit_error_message(-1), "OpenVPN exited before connection was established (code=-1).");
  EXPECT_EQ(timeout_error_message(10000),
            "Connect timed out after 10000ms (no Initialization Sequence Completed).");
  EXPECT_EQ(timeout_error_message(10000, "the tun device tun0 is not up"),
            "Connect timed out after 10000ms (the tunnel was not there: the tun device tun0 is "
            "not up).");
}

// The reader and the table are tested with both programs' policies beside
// them (src/openvpn_profile/tests); here, that the engine lets OpenVPN read
// key files with the user's rights and refuses what is outside the table.
TEST(ProfileCheck, KeyFilesAreReadWithTheUsersRights) {
  EXPECT_EQ(profile_refusal("client\nca /home/me/ca.pem\ntls-auth ta.key 1\n"), std::nullopt);
  EXPECT_EQ(profile_refusal("client\nremote a\nverb 3\n\n\n\nmemstats /home/me/.bashrc\n"),
            std::optional<std::string>(
                "Refusing OpenVPN profile: the directive \"memstats\" on line 7 is not allowed."));
}

}  // namespace
}  // namespace qvpn::engine
