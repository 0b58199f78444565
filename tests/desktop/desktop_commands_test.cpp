// The program's commands through dispatch_command, with the real engine and a
// fake machine: results, error texts, log lines and what VpnInner keeps.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands/commands.hpp"
#include "engine/engine.hpp"
#include "fakes.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Events are kept in arrival order under a mutex, so emits and reads from different threads do not
// race.
class RecordingSink final : public engine::EventSink {
 public:
  void emit(std::string_view event, std::string_view text) override {
    std::lock_guard<std::mutex> g(m_);
    events_.emplace_back(std::string(event), std::string(text));
  }
  // Tray updates are ignored; only events are recorded.
  void update_tray_ui(engine::VpnStatus) override {}
  // Returns just the "vpn-log" texts, in the order they were emitted.
  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (auto& [e, t] : events_) {
      if (e == "vpn-log") out.push_back(t);
    }
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// When `taken` is false, `dispatch_command` did not recognise the name, and `ok` and `text` keep
// their defaults.
struct Outcome {
  bool taken = false;
  bool ok = false;
  std::string text;  // the result's compact JSON, or the error text
};

class DesktopCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test points TMPDIR (the engine's private directory) at its own folder.
    static const fs::path base = fs::temp_directory_path();
    // The pid and test name keep parallel runs and separate tests out of each other's folders.
    dir_ = base / ("qvpn-desktop-cmd-" + std::to_string(::getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // The engine is built with the real runtime and sink and fake network and kill switch. `ks_`
    // is kept so tests can script the kill switch and read its calls.
    engine::EngineParts parts;
    parts.runtime = &rt_;
    parts.sink = &sink_;
    parts.network = std::make_shared<testing::FakeNetwork>();
    ks_ = std::make_shared<testing::FakeKillSwitch>();
    parts.killswitch = ks_;
    e_ = engine::Engine::create(std::move(parts));
    env_ = CommandEnv{e_, &rt_};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The Responder fulfils a promise, so an answer given on another thread reaches the test. A
  // missing answer is reported as a failure after 20 s, not by hanging.
  Outcome call(const std::string& name, json args = json::object()) {
    auto done = std::make_shared<std::promise<Answer>>();
    auto fut = done->get_future();
    CommandCall c{name, std::move(args), "main", Responder([done](Answer a) {
                    done->set_value(std::move(a));
                  })};
    Outcome o;
    o.taken = dispatch_command(env_, c);
    // A name that is not taken gets no answer, so there is nothing to wait for.
    if (!o.taken) return o;
    if (fut.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << name << " gave no answer";
      return o;
    }
    Answer a = fut.get();
    o.ok = a.ok;
    // On success `text` is the compact JSON dump (a string result keeps its quotes). On failure it
    // is the raw error text.
    o.text = a.ok ? a.value.dump() : a.error;
    return o;
  }

  template <class F>
  auto inner(F f) {
    // Runs `f` on the engine's `VpnInner` and returns whatever `f` returns, so tests can both read
    // and set fields.
    return e_->state().with(f);
  }

  // Writes a one-line profile into the test's folder and returns its path.
  std::string make_profile(const std::string& name) {
    auto p = dir_ / name;
    std::ofstream(p) << "client\n";
    return p.string();
  }

  fs::path dir_;
  Runtime rt_{2, 1};
  RecordingSink sink_;
  std::shared_ptr<testing::FakeKillSwitch> ks_;
  engine::EnginePtr e_;
  CommandEnv env_;
};

// Names must match exactly: other case, a trailing space, or another add-on's name is not taken.
TEST_F(DesktopCommands, FixedAnswersAndNamesNotTaken) {
  const std::string setup =
      R"({"supported":false,"ready":true,"openvpn_installed":true,"helper_running":true,)"
      R"("message":"Windows setup is not required on this platform."})";
  struct Case {
    const char* name;
    bool taken;
    const char* result;
  } cases[] = {
      {"vpn_status", true, "\"disconnected\""},
      {"vpn_kill_switch_enabled", true, "false"},
      {"windows_setup_status", true, setup.c_str()},
      {"windows_setup_start", true, setup.c_str()},
      {"VPN_STATUS", false, ""},
      {"vpn_status ", false, ""},
      {"Vpn_status", false, ""},
      {"store.get", false, ""},
  };
  for (const auto& c : cases) {
    Outcome o = call(c.name);
    EXPECT_EQ(o.taken, c.taken) << c.name;
    if (!c.taken) continue;
    EXPECT_TRUE(o.ok) << c.name << ": " << o.text;
    EXPECT_EQ(o.text, c.result) << c.name;
  }
  // None of these answers used a session id, so `next_sid` is still at its starting value.
  EXPECT_EQ(inner([](engine::VpnInner& v) { return v.next_sid; }), 1u);
}

// Missing keys, wrong types and a wrong-length array fail in the argument parse, with the parser's
// text. Blank values fail in the command's own check: spaces, U+3000 plus a tab, or a config_path
// of spaces all count as empty.
TEST_F(DesktopCommands, ArgumentErrorsComeBeforeTheBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* error;
  } cases[] = {
      {"vpn_connect", R"({"configPath":"/x","username":"u"})",
       "invalid args `password` for command `vpn_connect`: command vpn_connect missing required key password"},
      {"vpn_connect", R"({"username":"u","password":"p"})",
       "invalid args `configPath` for command `vpn_connect`: command vpn_connect missing required key configPath"},
      {"vpn_connect", R"({"configPath":"/x","username":7,"password":"p"})",
       "invalid args `username` for command `vpn_connect`: invalid type: integer `7`, expected a string"},
      {"vpn_connect", R"({"configPath":"/x","username":"u","password":""})", "username/password are required"},
      {"vpn_prefetch_config", R"({})",
       "invalid args `configPath` for command `vpn_prefetch_config`: command vpn_prefetch_config missing required key configPath"},
      {"vpn_prefetch_config", R"({"configPath":"   "})", "configPath is required"},
      {"vpn_prefetch_config", R"({"configPath":"\u3000\t"})", "configPath is required"},
      {"vpn_set_kill_switch", R"({"args":[false]})",
       "invalid args `args` for command `vpn_set_kill_switch`: invalid length 1, expected struct KillSwitchArgs with 2 elements"},
      {"vpn_set_kill_switch", R"({"args":{"enabled":true}})", "config_path is required when enabling kill switch."},
      {"vpn_set_kill_switch", R"({"args":{"enabled":true,"config_path":"  "}})", "config_path is required when enabling kill switch."},
  };
  for (const auto& c : cases) {
    Outcome o = call(c.name, json::parse(c.args));
    ASSERT_TRUE(o.taken) << c.name;
    EXPECT_FALSE(o.ok) << c.name << " " << c.args;
    EXPECT_EQ(o.text, c.error) << c.name << " " << c.args;
  }
  // No session id was used and the helper was never run.
  EXPECT_EQ(inner([](engine::VpnInner& v) { return v.next_sid; }), 1u);
  EXPECT_TRUE(ks_->calls().empty());
}

// The steps share state and must run in order: the cached profile from the first step is what the
// later enable uses.
TEST_F(DesktopCommands, PrefetchAndKillSwitch) {
  const std::string profile = make_profile("p.ovpn");
  // A local profile answers with its trimmed path and becomes the cache.
  Outcome o = call("vpn_prefetch_config", {{"configPath", "  " + profile + "\n"}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, json(profile).dump());
  EXPECT_EQ(sink_.logs(), std::vector<std::string>{"[ui] Prefetched config => " + profile});
  inner([&](engine::VpnInner& v) {
    EXPECT_EQ(v.cached_config_path, profile);
    EXPECT_EQ(v.config_source, profile);
    // A successful prefetch uses one session id, so `next_sid` moves from 1 to 2.
    EXPECT_EQ(v.next_sid, 2u);
  });

  // A missing file fails with the engine's text; its session id stays used.
  o = call("vpn_prefetch_config", {{"configPath", "/nonexistent/q.ovpn"}});
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.text, "Config file not found: /nonexistent/q.ovpn");
  inner([&](engine::VpnInner& v) {
    EXPECT_EQ(v.cached_config_path, profile);
    EXPECT_EQ(v.next_sid, 3u);
  });

  // Enabling without a path takes the cached profile.
  sink_.clear();
  // The object form has no path, so the cached profile from the first step is passed to the
  // helper.
  o = call("vpn_set_kill_switch", {{"args", {{"enabled", true}}}});
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  EXPECT_EQ(sink_.logs(), std::vector<std::string>{"[ui] Kill switch set: true"});
  ASSERT_EQ(ks_->calls().size(), 1u);
  EXPECT_TRUE(ks_->calls()[0].enable);
  EXPECT_EQ(ks_->calls()[0].path, profile);
  // The switch now reads as on.
  EXPECT_EQ(call("vpn_kill_switch_enabled").text, "true");

  // With the kill switch on and no tunnel, prefetching is refused.
  o = call("vpn_prefetch_config", {{"configPath", profile}});
  EXPECT_EQ(o.text, "Kill switch is ON and VPN is not connected; cannot prefetch.");

  // The helper says yes but the table is still there: the switch stays on.
  ks_->set(std::nullopt, std::nullopt, true);
  sink_.clear();
  // The positional form with two elements; a null path is accepted when disabling, unlike the
  // one-element array refused earlier.
  o = call("vpn_set_kill_switch", {{"args", json::array({false, nullptr})}});
  EXPECT_EQ(o.text,
            "Kill switch disable returned success, but nft table still exists "
            "(inet/quelmarkillswitch). Refusing to lie.");
  // This refusal writes no log line, unlike the failed disable and enable below.
  EXPECT_TRUE(sink_.logs().empty());
  EXPECT_EQ(call("vpn_kill_switch_enabled").text, "true");

  // The helper refuses to disable.
  ks_->set(std::nullopt, std::string("helper said no"), false);
  o = call("vpn_set_kill_switch", {{"args", {{"enabled", false}}}});
  EXPECT_EQ(o.text, "helper said no");
  EXPECT_EQ(sink_.logs(), std::vector<std::string>{"[ui] Kill switch disable failed: helper said no"});
  EXPECT_EQ(call("vpn_kill_switch_enabled").text, "true");

  // Disabled for real.
  ks_->set(std::nullopt, std::nullopt, false);
  sink_.clear();
  o = call("vpn_set_kill_switch", {{"args", {{"enabled", false}}}});
  EXPECT_TRUE(o.ok) << o.text;
  EXPECT_EQ(sink_.logs(), std::vector<std::string>{"[ui] Kill switch set: false"});
  EXPECT_EQ(call("vpn_kill_switch_enabled").text, "false");

  // A failed enable logs once, fails with the same text and keeps what step 5 stored.
  const std::string other = make_profile("other.ovpn");
  ks_->set(std::string("helper refused"), std::nullopt, false);
  sink_.clear();
  // Here the path is given in the arguments and differs from the cache.
  o = call("vpn_set_kill_switch", {{"args", {{"enabled", true}, {"configPath", other}}}});
  EXPECT_EQ(o.text, "helper refused");
  EXPECT_EQ(sink_.logs(), std::vector<std::string>{"[ui] Kill switch enable failed: helper refused"});
  EXPECT_EQ(call("vpn_kill_switch_enabled").text, "false");
  // The given path replaces the cached one even though the helper refused the enable.
  inner([&](engine::VpnInner& v) {
    EXPECT_EQ(v.cached_config_path, other);
    EXPECT_EQ(v.config_source, other);
  });
}

// A disconnect with no tunnel still answers null. It clears `connection_wanted` and raises
// `user_intent` by exactly one.
TEST_F(DesktopCommands, DisconnectWhileIdle) {
  inner([](engine::VpnInner& v) { v.connection_wanted = true; });
  auto before = inner([](engine::VpnInner& v) { return v.user_intent; });
  Outcome o = call("vpn_disconnect");
  ASSERT_TRUE(o.ok) << o.text;
  EXPECT_EQ(o.text, "null");
  inner([&](engine::VpnInner& v) {
    EXPECT_FALSE(v.connection_wanted);
    EXPECT_EQ(v.user_intent, before + 1);
  });
  EXPECT_EQ(call("vpn_status").text, "\"disconnected\"");
}

}  // namespace
}  // namespace qvpn::desktop
