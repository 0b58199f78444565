#include <gtest/gtest.h>

#include "engine/line_splitter.hpp"
#include "engine/profile.hpp"
#include "engine/profile_check.hpp"
#include "engine/session_decisions.hpp"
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

TEST(StatusText, EveryCodeHasItsText) {
  EXPECT_EQ(status_text(VpnStatus::Disconnected), "disconnected");
  EXPECT_EQ(status_text(VpnStatus::WaitingNetwork), "waiting_network");
  EXPECT_EQ(status_text(VpnStatus::Connecting), "connecting");
  EXPECT_EQ(status_text(VpnStatus::Connected), "connected");
}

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
    LineSplitter s;
    std::vector<std::string> got;
    for (const auto& ch : c.chunks)
      for (auto& l : s.feed(ch)) got.push_back(l);
    if (auto last = s.finish()) got.push_back(*last);
    EXPECT_EQ(got, c.lines) << ::testing::PrintToString(c.chunks);
  }
}

// `up`: the tunnel is reported connected at that line.
TEST(SessionMarkers, CaseSensitiveSuccessWhileDownRestartWhileUp) {
  struct Case { const char* line; bool up; bool success; bool restart; bool auth; };
  const Case cases[] = {
      {"Mon Initialization Sequence Completed", false, true, false, false},
      {"Initialization Sequence Completed", true, false, false, false},
      {"initialization sequence completed", false, false, false, false},
      {"AUTH: Received control message: AUTH_FAILED", false, false, false, true},
      {"auth_failed", false, false, false, false},
      {"SIGTERM[soft,auth-failure] received", true, false, false, true},
      {"Initialization Sequence Completed AUTH_FAILED", false, true, false, true},
      {"AUTH-FAILURE", false, false, false, false},
      // OpenVPN restarting by itself, as 2.6 says it.
      {"2026-12-17 07:42:11 [qvpn-e2e-server] Inactivity timeout (--ping-restart), restarting", true,
       false, false, false},
      {"2026-12-17 07:42:11 SIGUSR1[soft,ping-restart] received, process restarting", true, false,
       true, false},
      {"SIGUSR1[soft,tls-error] received", true, false, true, false},
      {"SIGHUP[hard,] received, process restarting", true, false, true, false},
      {"Restart pause, 5 second(s)", true, false, true, false},
      {"sighup[hard,] received", true, false, false, false},
      {"restart pause, 5 second(s)", true, false, false, false},
      {"SIGUSR1[hard,] received", true, false, false, false},
      // Before the tunnel is up a retry is part of connecting; after a restart
      // line only the next success line counts.
      {"SIGUSR1[soft,connection-reset] received, process restarting", false, false, false, false},
      {"Restart pause, 1 second(s)", false, false, false, false},
      {"SIGTERM[hard,] received, process exiting", true, false, false, false},
  };
  for (const auto& c : cases) {
    auto m = scan_line(c.line, c.up);
    EXPECT_EQ(m.success, c.success) << c.line;
    EXPECT_EQ(m.restart, c.restart) << c.line;
    EXPECT_EQ(m.auth_failed, c.auth) << c.line;
  }
}

TEST(SessionSources, FirstReadyInCyclicOrder) {
  using S = SessionSource;
  std::array<bool, 4> none{};
  EXPECT_FALSE(pick_ready_source(none, 2).has_value());
  std::array<bool, 4> stop_and_exit{true, false, false, true};
  EXPECT_EQ(pick_ready_source(stop_and_exit, 0), S::Stop);
  EXPECT_EQ(pick_ready_source(stop_and_exit, 1), S::Exit);
  EXPECT_EQ(pick_ready_source(stop_and_exit, 3), S::Exit);
  std::array<bool, 4> line_only{false, true, false, false};
  for (int start = 0; start < 4; ++start) EXPECT_EQ(pick_ready_source(line_only, start), S::Line);
  // Every source wins for some start: none can starve the others.
  std::array<bool, 4> all{true, true, true, true};
  for (int start = 0; start < 4; ++start)
    EXPECT_EQ(static_cast<int>(*pick_ready_source(all, start)), start);
}

TEST(SessionOutcomes, ExitAndDeadlineTable) {
  using E = SessionEnd;
  struct Case { bool stop, connected, wanted, reachable; E exit; bool probe; };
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
  EXPECT_EQ(deadline_outcome(true, false), E::WaitingNetwork);
  EXPECT_EQ(deadline_outcome(true, true), E::Error);
  EXPECT_EQ(deadline_outcome(false, false), E::Error);
  EXPECT_EQ(exit_error_message(-1), "OpenVPN exited before connection was established (code=-1).");
  EXPECT_EQ(timeout_error_message(10000),
            "Connect timed out after 10000ms (no Initialization Sequence Completed).");
}

// The refusal text for a directive, or "" when the profile passes.
std::string refusal_of(std::string_view profile) { return profile_refusal(profile).value_or(""); }
std::string runs(std::string_view d) {
  return "Refusing OpenVPN profile: the directive \"" + std::string(d) +
         "\" would run a program or load code.";
}
// The refusal of a directive that takes OpenVPN out of the program's hands.
std::string refused(std::string_view d, std::string_view why) {
  return "Refusing OpenVPN profile: the directive \"" + std::string(d) + "\" " + std::string(why);
}
std::string detaches(std::string_view d) {
  return refused(d, "would take OpenVPN out of the program's supervision.");
}
std::string output_away(std::string_view d) {
  return refused(d, "would send OpenVPN's output away from the program.");
}
std::string writes_file(std::string_view d) {
  return refused(d, "would make OpenVPN write a file of its own.");
}
std::string unreadable(int line, std::string_view why) {
  return "Refusing OpenVPN profile: line " + std::to_string(line) + " cannot be read safely: " +
         std::string(why) + ".";
}

TEST(ForbiddenDirectives, ProfilesThatRunCodeAreNamed) {
  struct Case { std::string profile; std::string found; };
  const std::string pad(250, 'P');
  const std::string a255(255, 'A');
  const Case cases[] = {
      {"client\nremote 198.18.0.1 1194\n", ""},
      {"client\nup /tmp/x.sh\n", runs("up")},
      {"  down /bin/sh\n", runs("down")},
      {"--route-up x\n", runs("route-up")},
      {"plugin /lib/x.so\n", runs("plugin")},
      {"script-security 2\n", runs("script-security")},
      {"script-security 1\n", ""},
      {"script-security  3 system\n", runs("script-security")},
      {"script-security 2x\n", runs("script-security")},
      {"script-security x2\n", ""},
      {"# up /tmp/x\n; down y\n", ""},
      {"remote a 1194 # up /x\n", ""},
      {"<ca>\nup\n</ca>\n", ""},
      {"<connection>\nremote a\nup /x\n</connection>\n", runs("up")},
      {"upx 1\nupdown 2\n", ""},
      {"tls-verify cmd\r\n", runs("tls-verify")},
      {"learn-address x", runs("learn-address")},
      {"client-connect a\n", runs("client-connect")},
      {"ipchange a\n", runs("ipchange")},
      {"route-pre-down a\n", runs("route-pre-down")},
      {"auth-user-pass-verify a via-env\n", runs("auth-user-pass-verify")},
      {"client-disconnect a\n", runs("client-disconnect")},
      {"tls-crypt-v2-verify a\n", runs("tls-crypt-v2-verify")},
      {"\xEF\xBB\xBFup /x\n", runs("up")},
      {"iproute /tmp/fake-ip\n", runs("iproute")},
      {"config /etc/other.ovpn\n", runs("config")},
      {"providers legacy default\n", runs("providers")},
      {"engine dynamic\n", runs("engine")},
      {"dns-updown /tmp/x\n", runs("dns-updown")},
      {"dns-updown disable\n", ""},
      {"remote-cert-tls server\nverb 3\n", ""},
      // Quotes and backslashes are read first, the leading "--" after them.
      {"\"up\" \"/bin/sh -c x\"\n", runs("up")},
      {"\"--up\" /tmp/x.sh\n", runs("up")},
      {"'--up' /tmp/x.sh\n", runs("up")},
      {"'script-security' 2\n", runs("script-security")},
      {"script-security '2'\n", runs("script-security")},
      {"\"up\"/tmp/x.sh\n", runs("up")},
      {"u\"p\" /x\n", ""},
      {"up\\ x /x\n", ""},
      {"\\\"up\\\" /x\n", ""},
      // The rest of the line after "setenv opt" is an option of its own.
      {"setenv opt up /tmp/x.sh\n", runs("up")},
      {"setenv opt script-security 2\n", runs("script-security")},
      {"--setenv \"opt\" 'plugin' /lib/x.so\n", runs("plugin")},
      {"setenv opt setenv opt down /x\n", runs("down")},
      {"setenv opt --down /x\n", runs("down")},
      {"setenv opt\n", ""},
      {"setenv UP /x\nsetenv foo up\n", ""},
      // Inline blocks of refused directives; a block's tag read like any word.
      {"<up>\n#!/bin/sh\ntouch /tmp/x\n</up>\n", runs("up")},
      {"\"<route-up>\"\n/x\n</route-up>\n", runs("route-up")},
      {"--<plugin>\nx\n</plugin>\n", runs("plugin")},
      {"<script-security>\n2\n</script-security>\n", runs("script-security")},
      {"<connection>\n<up>\nx\n</up>\n</connection>\n", runs("up")},
      {"<tls-auth>\nkey\n  </tls-auth> trailing\nverb 3\n", ""},
      {"<ca> x\n", ""},  // two words: no block, and OpenVPN refuses "<ca>" itself
      // An inline block ends where OpenVPN's 255-byte piece starts with its
      // end tag, even inside a long line: what follows is read as options.
      {"<dh>\n" + a255 + "</dh>" + pad + " up /x\n", runs("up")},
      {"<dh>\n" + a255.substr(1) + "</dh>" + pad + " up /x\n</dh>\n", ""},
      // Lines OpenVPN would refuse to read are refused here as well.
      {"verb 3\nremote " + std::string(300, 'x') + "\n", unreadable(2, "it is longer than 255 bytes")},
      {std::string(255, ' ') + "\n", unreadable(1, "it is longer than 255 bytes")},
      {std::string(254, ' ') + "\n", ""},
      {"remote a\\b\n", unreadable(1, "a backslash that escapes nothing")},
      {"remote \"abc\n", unreadable(1, "no closing quotation (\")")},
      {"remote 'abc\n", unreadable(1, "no closing single quotation (')")},
      {"verb 3\n<up>\n/x\n", unreadable(2, "the inline block <up> has no end tag")},
      // OpenVPN reads a line as a C string: it ends at a NUL byte.
      {std::string("verb 3\0 up /x\n", 14), ""},
      // Directives that take OpenVPN out of the program's hands, in every form.
      {"client\ndaemon\n", detaches("daemon")},
      {"daemon quelmar\n", detaches("daemon")},
      {"--daemon\n", detaches("daemon")},
      {"\"daemon\"\n", detaches("daemon")},
      {"'--daemon'\n", detaches("daemon")},
      {"setenv opt daemon\n", detaches("daemon")},
      {"DAEMON\n", detaches("daemon")},
      {"<connection>\nremote a\nDaemon\n</connection>\n", detaches("daemon")},
      {"inetd nowait\n", detaches("inetd")},
      {"log /tmp/openvpn.log\n", output_away("log")},
      {"setenv opt --log-append /tmp/x\n", output_away("log-append")},
      {"syslog\n", output_away("syslog")},
      {"Syslog quelmar\n", output_away("syslog")},
      {"writepid /tmp/openvpn.pid\n", writes_file("writepid")},
      {"status /tmp/openvpn-status 10\n", writes_file("status")},
      {"\"--status\" x\n", writes_file("status")},
      {"management 127.0.0.1 7505\n", refused("management", "would open a control port outside the program.")},
      {"setenv opt MANAGEMENT /run/x unix\n", refused("management", "would open a control port outside the program.")},
      {"--config\t/etc/other.ovpn\n", runs("config")},
      {"CONFIG x\n", runs("config")},
      {"UP /x\n", runs("up")},
      {"<Status>\nx\n</Status>\n", writes_file("status")},
      // Their look-alikes pass.
      {"status-version 2\nlogx 1\nmanagement-hold\nverb 3\n", ""},
      {"setenv daemon 1\nsetenv LOG x\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal_of(c.profile), c.found) << c.profile;
}

TEST(ForbiddenDirectives, LinesAreSplitTheWayOpenvpnSplitsThem) {
  using V = std::vector<std::string>;
  struct Case { std::string line; V words; };
  const Case cases[] = {
      {"remote a 1194\n", {"remote", "a", "1194"}},
      {"  \"a b\"  'c d' e\\ f\r\n", {"a b", "c d", "e f"}},
      {"x \"a\\\"b\" 'a\\b'", {"x", "a\"b", "a\\b"}},
      {"x \\\\y", {"x", "\\y"}},
      {"x \"\"", {"x", ""}},
      {"x #y", {"x"}},
      {"x;y", {"x;y"}},
      {"; x", {}},
  };
  for (const auto& c : cases) {
    auto got = split_openvpn_line(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
    EXPECT_EQ(got.value(), c.words) << c.line;
  }
  std::string many;
  for (int i = 0; i < 20; ++i) many += "w" + std::to_string(i) + " ";
  EXPECT_EQ(split_openvpn_line(many).value().size(), 16u);
}

}  // namespace
}  // namespace qvpn::engine
