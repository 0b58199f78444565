// The D-Bus parts of the add-ons on a private session bus (run through
// addons_dbus_test.sh): notifications reach a test notification service of
// ours that owns org.freedesktop.Notifications on its own connection, and the
// secret commands go through libsecret to a real Secret Service, or fail with
// the clear error when none runs.
#include <gtest/gtest.h>


#include <cstdlib>
#include <string>
#include <vector>

#include "addons_test_common.hpp"
#include "desktop/addons/notify.hpp"
#include "desktop/secrets/secrets.hpp"

namespace qvpn::desktop {
namespace {

using test::TestNotificationServer;

TEST(Notifications, ReachTheSessionNotificationServiceAsQuelmarVpn) {
  TestNotificationServer server;
  ASSERT_TRUE(server.error.empty()) << server.error;
  NotificationAddon addon;
  auto run = [&](const std::string& op, json args) {
    auto rec = std::make_shared<Recorded>();
    CommandCall c = make_call("notification." + op, std::move(args), rec);
    EXPECT_TRUE(addon.handle(op, c));
    auto a = wait_answer(rec);
    return a ? (a->ok ? "ok " : "err ") + text_of(*a) : std::string("no answer");
  };
  EXPECT_EQ(run("is_permission_granted", json::object()), "ok true");
  EXPECT_EQ(run("request_permission", json::object()), "ok \"granted\"");
  EXPECT_EQ(run("notify", {{"title", "Quelmar VPN lost connection"}, {"body", "Reconnecting in the background..."}}),
            "ok null");
  EXPECT_EQ(run("notify", {{"options", {{"title", "Quelmar VPN"}, {"body", nullptr}}}}), "ok null");
  EXPECT_EQ(run("notify", {{"body", "no title"}}).rfind("err invalid args `title`", 0), 0u);
  EXPECT_EQ(run("create_channel", json::object()).rfind("err ", 0), 0u);
  ASSERT_EQ(server.received.size(), 2u);
  EXPECT_EQ(server.received[0].app_name, "Quelmar VPN");
  EXPECT_EQ(server.received[0].title, "Quelmar VPN lost connection");
  EXPECT_EQ(server.received[0].body, "Reconnecting in the background...");
  EXPECT_EQ(server.received[1].title, "Quelmar VPN");
  EXPECT_EQ(server.received[1].body, "");
}

TEST(Notifications, WithoutAServiceTheCallFails) {
  NotificationAddon addon;
  auto rec = std::make_shared<Recorded>();
  CommandCall c = make_call("notification.notify", {{"title", "t"}}, rec);
  addon.handle("notify", c);
  auto a = wait_answer(rec);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->ok);
  EXPECT_EQ(a->error.rfind("Desktop notification failed: ", 0), 0u) << a->error;
}

std::string secret(const std::string& name, json args) {
  auto rec = std::make_shared<Recorded>();
  CommandCall c = make_call(name, std::move(args), rec);
  if (!dispatch_secret_command(desktop_secret_store(), c)) return "not taken";
  auto a = wait_answer(rec, std::chrono::seconds(30));
  return a ? (a->ok ? "ok " : "err ") + text_of(*a) : std::string("no answer");
}

// Needs a Secret Service on the bus (the script starts gnome-keyring unlocked).
TEST(SecretsWithService, WriteReadBackDelete) {
  const std::vector<std::string> keys = {"bearer_token", "account_number", "quelmar_vpn_username",
                                         "quelmar_vpn_password"};
  for (const auto& k : keys) EXPECT_EQ(secret("read_secret", {{"key", k}}), "ok null") << k;
  for (const auto& k : keys) {
    EXPECT_EQ(secret("write_secret", {{"key", k}, {"value", "value of " + k + " \xC3\xA9"}}), "ok null") << k;
  }
  for (const auto& k : keys) {
    EXPECT_EQ(secret("read_secret", {{"key", k}}), "ok " + json("value of " + k + " \xC3\xA9").dump()) << k;
  }
  EXPECT_EQ(secret("write_secret", {{"key", "bearer_token"}, {"value", "second"}}), "ok null");
  EXPECT_EQ(secret("read_secret", {{"key", "bearer_token"}}), "ok \"second\"");
  EXPECT_EQ(secret("delete_secret", {{"key", "bearer_token"}}), "ok null");
  EXPECT_EQ(secret("read_secret", {{"key", "bearer_token"}}), "ok null");
  EXPECT_EQ(secret("delete_secret", {{"key", "bearer_token"}}), "ok null");  // already gone: fine
  EXPECT_EQ(secret("read_secret", {{"key", "account_number"}}), "ok \"value of account_number \xC3\xA9\"");
}

// Run on a bus where nothing provides the Secret Service.
TEST(SecretsWithoutService, EveryCallFailsWithTheClearError) {
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"read_secret", {{"key", "bearer_token"}}},
           {"write_secret", {{"key", "bearer_token"}, {"value", "never logged"}}},
           {"delete_secret", {{"key", "bearer_token"}}}}) {
    std::string got = secret(name, args);
    EXPECT_EQ(got.rfind("err " + std::string(kSecretStoreUnreachable), 0), 0u) << name << ": " << got;
    EXPECT_EQ(got.find("never logged"), std::string::npos);
  }
}

}  // namespace
}  // namespace qvpn::desktop
