// The engine's private files against the real file system: profiles downloaded
// from a loopback HTTP server, the stand-in for OpenVPN, and two instances of
// the engine sharing one private directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "engine/connect.hpp"
#include "engine/profile.hpp"
#include "engine/watcher.hpp"
#include "support/creation_modes.hpp"
#include "support/engine_harness.hpp"
#include "support/file_size_limit.hpp"
#include "support/http_fixture.hpp"

#ifndef QVPN_FAKE_OPENVPN
#error "QVPN_FAKE_OPENVPN must name the fixture program"
#endif

namespace qvpn::engine {
namespace {

using namespace qvpn::testing;

// A profile URL on the fixture server whose body is `text`.
std::string body_url(const HttpFixtureServer& server, std::string_view text) {
  std::string q;
  static constexpr char hex[] = "0123456789ABCDEF";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      q += static_cast<char>(c);
    } else {
      q += '%';
      q += hex[c >> 4];
      q += hex[c & 15];
    }
  }
  return server.url("/body?" + q);
}

constexpr std::string_view kConnects = "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n";

// The session files (and their temporary names) in the private directory.
std::vector<std::string> private_files(const TempDir& tmp) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& d : fs::directory_iterator(tmp.private_dir(), ec)) out.push_back(d.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

struct Instance {
  RecordingSink sink;
  EnginePtr e;
};

class PrivateFiles : public ::testing::Test {
 protected:
  // Declared before the runtime: engine tasks use them until it has shut down.
  TempDir tmp;
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeKillSwitch> ks = std::make_shared<FakeKillSwitch>();
  std::vector<std::unique_ptr<Instance>> instances;
  Runtime rt{4, 2};
  HttpFixtureServer server = start_http_fixture(rt);
  EngineConfig cfg = fake_openvpn_config(QVPN_FAKE_OPENVPN);

  Instance* start_instance() {
    auto& in = instances.emplace_back(std::make_unique<Instance>());
    in->e = Engine::create({&rt, &in->sink, cfg, net, ks});
    return in.get();
  }
  Status connect(Instance& in, const std::string& source, const std::string& user = "alice",
                 const std::string& pass = "s3cret pass") {
    return run_sync(rt, vpn_connect_inner(in.e, source, user, pass));
  }
  void disconnect(Instance& in) { run_sync(rt, vpn_disconnect(in.e)); }
};

TEST_F(PrivateFiles, DownloadedProfilesThatRunCodeAreRefused) {
  auto in = start_instance();
  const std::string refused =
      "Refusing OpenVPN profile: the directive \"up\" would run a program or load code.";
  for (std::string body : {"client\nsetenv opt up /tmp/x.sh\n", "client\n\"--up\" /tmp/x.sh\n",
                           "client\n<up>\n#!/bin/sh\ntouch /tmp/x\n</up>\n"}) {
    in->sink.clear();
    auto r = connect(*in, body_url(server, body));
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error(), refused) << body;
    EXPECT_EQ(in->sink.statuses().back(), "disconnected");
    EXPECT_FALSE(in->sink.wait_for_log_prefix("[ui] Starting OpenVPN", 0ms));
    // Nothing of the attempt is left: no profile, no credentials.
    EXPECT_EQ(private_files(tmp), std::vector<std::string>{}) << body;
    // A prefetch or a kill-switch enable downloads through the same step.
    auto got = run_sync(rt, prepare_config(in->e, body_url(server, body), 99));
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error(), refused);
    EXPECT_EQ(private_files(tmp), std::vector<std::string>{}) << body;
  }
}

TEST_F(PrivateFiles, SessionFilesAreOnly0600FromTheirCreation) {
  ::umask(022);
  auto in = start_instance();
  ASSERT_TRUE(ensure_temp_dir().ok());
  auto modes = CreationModes::watch(tmp.private_dir());
  if (!modes) GTEST_SKIP() << "fanotify is not available here";
  ASSERT_TRUE(connect(*in, body_url(server, kConnects)).ok());
  ASSERT_TRUE(in->sink.wait_for("vpn-status", "connected"));
  auto seen = modes->first_modes();
  int config = 0, auth = 0;
  for (const auto& [name, mode] : seen) {
    EXPECT_EQ(mode, 0600u) << name << " was opened with mode " << std::oct << mode;
    config += name.find("config-1.ovpn") != std::string::npos;
    auth += name.find("auth-1.txt") != std::string::npos;
  }
  EXPECT_GE(config, 1) << "the profile's creation was not seen";
  EXPECT_GE(auth, 1) << "the credentials file's creation was not seen";
  modes.reset();
  disconnect(*in);
}

TEST_F(PrivateFiles, AFailedWriteLeavesNoFileBehind) {
  auto in = start_instance();
  ASSERT_TRUE(ensure_temp_dir().ok());
  std::string big;
  for (int i = 0; i < 500; ++i) big += "verb 3\n";
  // Files of this process may not grow past 100 bytes: the writes fail midway.
  auto [auth, profile] = [&] {
    FileSizeLimit limit(100);
    auto a = write_auth_file("alice", big, 3);
    auto p = run_sync(rt, prepare_config(in->e, body_url(server, big), 4));
    return std::pair{std::move(a), std::move(p)};
  }();

  ASSERT_FALSE(auth.ok());
  EXPECT_EQ(auth.error(), "Failed to write auth file: File too large");
  ASSERT_FALSE(profile.ok());
  EXPECT_EQ(profile.error(), "Failed writing config file: File too large");
  EXPECT_EQ(private_files(tmp), std::vector<std::string>{});
}

// Two instances of the program run side by side: neither deletes nor
// overwrites a file the other one's running session uses.
TEST_F(PrivateFiles, TwoInstancesKeepToTheirOwnFiles) {
  const auto dir = tmp.private_dir();
  auto first = start_instance();
  ASSERT_TRUE(connect(*first, body_url(server, kConnects), "first", "pw one").ok());
  ASSERT_TRUE(first->sink.wait_for("vpn-status", "connected"));
  ASSERT_EQ(read_file(dir / "auth-1.txt"), "first\npw one\n");
  ASSERT_TRUE(fs::exists(dir / "config-1.ovpn"));

  // The second start sweeps stale credentials, also those a crash left under
  // their temporary name: the first one's are live.
  write_file(dir / "auth-7.txt", "stale\ncrashed run\n");
  write_file(dir / ".auth-8.txt.tmp-0123456789ab", "stale\ncrashed before its rename\n");
  auto second = start_instance();
  EXPECT_FALSE(fs::exists(dir / "auth-7.txt"));
  EXPECT_FALSE(fs::exists(dir / ".auth-8.txt.tmp-0123456789ab"));
  EXPECT_EQ(read_file(dir / "auth-1.txt"), "first\npw one\n");

  // Its session 1 takes fresh names instead of the first one's.
  ASSERT_TRUE(connect(*second, body_url(server, kConnects), "second", "pw two").ok());
  ASSERT_TRUE(second->sink.wait_for("vpn-status", "connected"));
  EXPECT_TRUE(second->sink.has("vpn-log", "[ui] Using config file: " + (dir / "config-2.ovpn").string()));
  EXPECT_EQ(read_file(dir / "auth-1.txt"), "first\npw one\n");
  EXPECT_EQ(read_file(dir / "auth-2.txt"), "second\npw two\n");
  EXPECT_EQ(read_file(dir / "config-1.ovpn"), kConnects);

  // A third start while both run leaves both alone.
  start_instance();
  EXPECT_EQ(private_files(tmp), (std::vector<std::string>{"auth-1.txt", "auth-2.txt",
                                                          "config-1.ovpn", "config-2.ovpn"}));

  // Each session removes only its own files when it ends.
  disconnect(*second);
  EXPECT_EQ(private_files(tmp), (std::vector<std::string>{"auth-1.txt", "config-1.ovpn"}));
  EXPECT_EQ(first->e->state().with([](VpnInner& s) { return s.current_status; }), VpnStatus::Connected);
  disconnect(*first);
  EXPECT_EQ(private_files(tmp), std::vector<std::string>{});
}

// OpenVPN processes started as the engine starts them, as an earlier run that
// was killed left them: at start the one whose credentials file no running
// instance holds is ended (SIGKILL after the grace period when it ignores
// SIGTERM) before any OpenVPN of the new run starts; one whose file another
// running instance holds, and one with a profile of the user's own, stay.
TEST_F(PrivateFiles, AnOpenvpnAnEarlierRunLeftIsEndedAtStart) {
  ASSERT_TRUE(ensure_temp_dir().ok());
  const auto dir = tmp.private_dir();
  const std::string profile = (dir / "config-1.ovpn").string();
  // The leftover says when it ignores SIGTERM, so that the sweep meets one
  // that does.
  const auto ignoring = tmp.path() / "ignoring-term";
  write_file(profile, "# ignore-term\n# record " + ignoring.string() + "\n# wait-term\n");
  const std::string live_profile = (dir / "config-2.ovpn").string();
  write_file(live_profile, "# wait-term\n");
  const std::string own_profile = (tmp.path() / "mine.ovpn").string();
  write_file(own_profile, "# wait-term\n");
  write_file(dir / "auth-1.txt", "left\nby a crash\n");
  write_file(dir / "auth-2.txt", "live\ninstance\n");
  write_file(dir / "auth-3.txt", "left\nown profile\n");
  // Another running instance holds its credentials file.
  UniqueFd held(::open((dir / "auth-2.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_SH), 0);

  auto start_openvpn = [&](const std::string& config, const std::string& auth) {
    SpawnOptions o;
    o.program = QVPN_FAKE_OPENVPN;
    o.args = {"--config", config, "--auth-user-pass", auth, "--auth-nocache",
              "--redirect-gateway", "def1", "--verb", "3"};
    o.stdout_mode = OutputMode::Null;
    o.stderr_mode = OutputMode::Null;
    o.kill_on_drop = true;
    auto c = Child::spawn(rt.executor(), o);
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error());
    return std::move(c).value();
  };
  Child left = start_openvpn(profile, (dir / "auth-1.txt").string());
  Child live = start_openvpn(live_profile, (dir / "auth-2.txt").string());
  Child own = start_openvpn(own_profile, (dir / "auth-3.txt").string());
  const pid_t left_pid = *left.id();
  ASSERT_TRUE(eventually([&] { return fs::exists(ignoring); })) << "the leftover stand-in did not start";

  auto in = start_instance();
  // At once, before anything else: the leftover is told to end.
  EXPECT_TRUE(in->sink.has("vpn-log", "[ui] Ending OpenVPN pid=" + std::to_string(left_pid) +
                                          " left running by an earlier run"));
  EXPECT_FALSE(fs::exists(dir / "auth-1.txt"));
  EXPECT_TRUE(fs::exists(dir / "auth-2.txt"));
  // A connect started at once waits for it.
  ASSERT_TRUE(connect(*in, body_url(server, kConnects)).ok());
  ASSERT_TRUE(in->sink.wait_for("vpn-status", "connected"));
  const std::string who = "OpenVPN pid=" + std::to_string(left_pid) + " left by an earlier run";
  auto logs = in->sink.logs();
  auto at = [&](const std::string& line) {
    return std::find(logs.begin(), logs.end(), line) - logs.begin();
  };
  EXPECT_LT(at("[ui] " + who + " did not exit after SIGTERM, sending SIGKILL"),
            at("[ui] " + who + " has ended"));
  EXPECT_LT(at("[ui] " + who + " has ended"), static_cast<long>(logs.size()));
  EXPECT_LT(at("[ui] " + who + " has ended"),
            std::find_if(logs.begin(), logs.end(),
                         [](const std::string& l) { return l.starts_with("[ui] Starting OpenVPN"); }) -
                logs.begin());
  auto st = left.try_wait();
  ASSERT_TRUE(st.has_value()) << "the leftover still runs";
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(live.try_wait().has_value()) << "another instance's OpenVPN was ended";
  EXPECT_FALSE(own.try_wait().has_value()) << "an OpenVPN with the user's own profile was ended";
  disconnect(*in);
}

// A session deletes the profile only when its own attempt downloaded it. A
// profile the caller passed in stays, even one in the private directory under
// a downloaded profile's name (what a prefetch hands to the page): the next
// connect, or the automatic reconnect, still needs it.
TEST_F(PrivateFiles, OnlyAProfileTheAttemptDownloadedIsDeletedAtTheEnd) {
  cfg.wait_pass = 30ms;
  cfg.reconnect_spacing = 50ms;
  auto in = start_instance();
  ASSERT_TRUE(ensure_temp_dir().ok());
  const auto callers = tmp.private_dir() / "config-900.ovpn";
  auto session_over = [&] {
    return eventually([&] { return in->e->state().with([](VpnInner& s) { return !s.current_session; }); });
  };

  struct End {
    std::string name;
    std::string script;
    // Ends the session the way named; returns once its end has run.
    std::function<bool()> end;
  };
  const End ends[] = {
      {"disconnect", std::string(kConnects), [&] {
         disconnect(*in);
         return true;
       }},
      {"OpenVPN exit", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# sleep 200\n# exit 0\n",
       [&] { return in->sink.wait_for("vpn-log", "[ui] OpenVPN exited (code=0)") && session_over(); }},
      {"auth failure", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# sleep 200\n# out AUTH: Received control message: AUTH_FAILED\n# wait-term\n",
       [&] {
         return in->sink.wait_for("vpn-status", "error: OpenVPN authentication failed (AUTH_FAILED).") &&
                session_over();
       }},
      // The stop of the rebuild waits for the old session's end.
      {"automatic reconnect", std::string(kConnects), [&] {
         run_sync(rt, auto_reconnect_after_network_change(
                          in->e, "System resume detected. Rebuilding VPN on the current network."));
         return in->sink.has("vpn-log", "[ui] Automatic reconnect started.") &&
                in->sink.wait_for("vpn-status", "connected");
       }},
  };
  for (const auto& end : ends) {
    for (bool downloaded : {false, true}) {
      SCOPED_TRACE(end.name + (downloaded ? ", downloaded profile" : ", caller's profile"));
      write_file(callers, end.script);
      const std::string source = downloaded ? body_url(server, end.script) : callers.string();
      ASSERT_TRUE(connect(*in, source).ok());
      ASSERT_TRUE(in->sink.wait_for("vpn-status", "connected"));
      std::string used;
      for (const auto& l : in->sink.logs())
        if (l.rfind("[ui] Using config file: ", 0) == 0) used = l.substr(24);
      EXPECT_EQ(used == callers.string(), !downloaded) << used;
      in->sink.clear();
      ASSERT_TRUE(end.end());
      EXPECT_EQ(fs::exists(used), !downloaded) << used;
      EXPECT_FALSE(in->sink.wait_for_log_prefix("[ui] Automatic reconnect failed", 0ms));
      disconnect(*in);
      in->sink.clear();
      fs::remove(callers);
    }
  }
  EXPECT_EQ(private_files(tmp), std::vector<std::string>{});
}

// With the kill switch on and the tunnel up, a connect to another server
// downloads its profile through the running tunnel before stopping it. When
// that download fails, the old tunnel stays, and the profile cached for the
// old server is never taken for the new one.
TEST_F(PrivateFiles, PrefetchOverTheTunnelOnBothItsPaths) {
  auto in = start_instance();
  const auto dir = tmp.private_dir();
  const std::string a = body_url(server, "# server A\n" + std::string(kConnects));
  const std::string b = body_url(server, "# server B\n" + std::string(kConnects));
  const std::string c = server.url("/status/404");
  ASSERT_TRUE(connect(*in, a).ok());
  ASSERT_TRUE(in->sink.wait_for("vpn-status", "connected"));
  in->e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  auto sid_running = [&] {
    return in->e->state().with([](VpnInner& s) { return s.current_session ? s.current_session->sid : 0; });
  };

  // Downloaded first, then the old tunnel stopped, then the new one started.
  in->sink.clear();
  ASSERT_TRUE(connect(*in, b).ok());
  ASSERT_TRUE(in->sink.wait_for("vpn-status", "connected"));
  auto logs = in->sink.logs();
  auto at = [&](const std::string& l) { return std::find(logs.begin(), logs.end(), l) - logs.begin(); };
  const auto prefetching = at(
      "[ui] Kill switch ON + VPN connected: prefetching new config over tunnel before switching...");
  ASSERT_LT(prefetching, static_cast<long>(logs.size()));
  EXPECT_LT(prefetching, at("[ui] Stop requested"));
  EXPECT_LT(at("[ui] Stop requested"), at("[ui] Using config file: " + (dir / "config-2.ovpn").string()));
  EXPECT_EQ(read_file(dir / "config-2.ovpn"), "# server B\n" + std::string(kConnects));
  EXPECT_EQ(sid_running(), 2u);

  // The download fails: the error is the connect's, and the tunnel to B runs on.
  in->sink.clear();
  auto r = connect(*in, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Failed to download config: HTTP 404 Not Found");
  EXPECT_FALSE(in->sink.has("vpn-log", "[ui] Stop requested"));
  EXPECT_EQ(in->sink.statuses(), std::vector<std::string>{});
  EXPECT_EQ(sid_running(), 2u);
  EXPECT_EQ(in->e->state().with([](VpnInner& s) { return s.current_status; }), VpnStatus::Connected);
  // What an automatic rebuild of the running tunnel connects to.
  EXPECT_EQ(in->e->state().with([](VpnInner& s) { return s.config_source; }), b);

  // With the tunnel down, a connect to that server finds no profile of its
  // own, and B's is not used in its place: not while C is a new source, and
  // not once the refused connect has made C the last source, where only the
  // source the cached profile was prepared for tells them apart.
  disconnect(*in);
  ASSERT_TRUE(fs::exists(dir / "config-2.ovpn")) << "kept as the cache while the kill switch is on";
  in->sink.clear();
  r = connect(*in, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Kill switch is ON and VPN is disconnected, so internet is intentionally blocked. Switch "
            "server while connected (so we can prefetch), or disable kill switch once to cache the "
            "new config.");
  ASSERT_EQ(in->e->state().with([](VpnInner& s) { return s.config_source; }), c);
  r = connect(*in, c);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Kill switch is ON but no cached config exists yet. Disable kill switch once, connect, "
            "then enable it.");
  EXPECT_FALSE(in->sink.wait_for_log_prefix("[ui] Starting OpenVPN", 0ms));
  in->e->state().with([](VpnInner& s) { s.kill_switch_enabled = false; });
}

// A route change while the new profile downloads over the running tunnel
// rebuilds that tunnel, from the source it finds recorded: the running one's,
// until the new profile is there.
TEST_F(PrivateFiles, ARebuildDuringAPrefetchReadsTheRunningTunnelsSource) {
  auto in = start_instance();
  const std::string b = body_url(server, "# server B\n" + std::string(kConnects));
  ASSERT_TRUE(connect(*in, b).ok());
  ASSERT_TRUE(in->sink.wait_for("vpn-status", "connected"));
  in->e->state().with([](VpnInner& s) { s.kill_switch_enabled = true; });
  auto recorded = [&] { return in->e->state().with([](VpnInner& s) { return s.config_source; }); };

  // The download never answers: it ends at its time limit.
  auto pending = std::async(std::launch::async, [&] { return connect(*in, server.url("/stall")); });
  ASSERT_TRUE(in->sink.wait_for(
      "vpn-log",
      "[ui] Kill switch ON + VPN connected: prefetching new config over tunnel before switching..."));
  EXPECT_EQ(recorded(), b);
  EXPECT_FALSE(pending.get().ok());
  EXPECT_EQ(recorded(), b);
  in->e->state().with([](VpnInner& s) { s.kill_switch_enabled = false; });
}

}  // namespace
}  // namespace qvpn::engine
