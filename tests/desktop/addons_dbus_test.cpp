// The D-Bus parts of the add-ons on a private session bus (run through
// addons_dbus_test.sh): notifications reach a test notification service of
// ours that owns org.freedesktop.Notifications on its own connection, and the
// secret commands go through libsecret to a real Secret Service, or fail with
// the clear error when none runs.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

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

// Locks the default collection the way a screen lock or a timeout does; the
// Secret Service needs no prompt for that.
void lock_default_collection() {
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_TRUE(service) << (err ? err->message : "no Secret Service");
  SecretCollection* c =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(c) << (err ? err->message : "no default collection");
  GList* objects = g_list_append(nullptr, c);
  const gint n = secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(c);
  g_object_unref(service);
  ASSERT_EQ(n, 1) << (err ? err->message : "nothing locked");
}

// "items=N locked=M" of this program's items under the key, searched without
// unlocking anything.
std::string stored(const std::string& key) {
  GHashTable* a = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(a, const_cast<char*>("key"), const_cast<char*>(key.c_str()));
  GError* err = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, a, SECRET_SEARCH_ALL, nullptr, &err);
  g_hash_table_unref(a);
  if (err) {
    std::string m = err->message;
    g_error_free(err);
    return "search failed: " + m;
  }
  int n = 0, locked = 0;
  for (GList* i = items; i; i = i->next) {
    ++n;
    locked += secret_item_get_locked(SECRET_ITEM(i->data)) ? 1 : 0;
  }
  g_list_free_full(items, g_object_unref);
  return "items=" + std::to_string(n) + " locked=" + std::to_string(locked);
}

// Stores the secret as this program does, into the named collection.
void store_in_collection(const char* collection_path, const std::string& key, const std::string& value) {
  static const SecretSchema program_schema = {
      "org.quelmarsecurity.vpn.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* err = nullptr;
  const bool ok = secret_password_store_sync(&program_schema, collection_path, key.c_str(), value.c_str(), nullptr,
                                             &err, "key", key.c_str(), nullptr);
  ASSERT_TRUE(ok) << (err ? err->message : "not stored");
}

// Needs a Secret Service on the bus whose login keyring this test locks, and
// beside it a second collection that stays unlocked (the script leaves one
// there). A locked secret is neither absent nor deleted: the read and the
// delete say the keyring is locked, and the item stays, also where a delete
// removed a copy in the unlocked collection. A secret that was never stored
// is absent, locked keyring or not. No write gets into the locked keyring.
TEST(SecretsLocked, ReadAndDeleteSayLockedAndTheSecretStays) {
  ASSERT_EQ(secret("write_secret", {{"key", "bearer_token"}, {"value", "tok-1"}}), "ok null");
  ASSERT_EQ(secret("read_secret", {{"key", "bearer_token"}}), "ok \"tok-1\"");
  ASSERT_EQ(secret("write_secret", {{"key", "quelmar_vpn_username"}, {"value", "user-1"}}), "ok null");
  ASSERT_NO_FATAL_FAILURE(
      store_in_collection("/org/freedesktop/secrets/collection/unlocked", "quelmar_vpn_username", "user-2"));
  ASSERT_EQ(stored("quelmar_vpn_username"), "items=2 locked=0");
  ASSERT_NO_FATAL_FAILURE(lock_default_collection());
  // The delete removes the unlocked copy and still says locked: one is left.
  EXPECT_EQ(stored("quelmar_vpn_username"), "items=2 locked=1");
  EXPECT_EQ(secret("delete_secret", {{"key", "quelmar_vpn_username"}}), "err " + std::string(kSecretStoreLocked));
  EXPECT_EQ(stored("quelmar_vpn_username"), "items=1 locked=1");
  EXPECT_EQ(secret("read_secret", {{"key", "quelmar_vpn_username"}}), "err " + std::string(kSecretStoreLocked));
  const std::string locked = "err " + std::string(kSecretStoreLocked);
  EXPECT_EQ(secret("read_secret", {{"key", "bearer_token"}}), locked);
  EXPECT_EQ(secret("delete_secret", {{"key", "bearer_token"}}), locked);
  EXPECT_EQ(secret("read_secret", {{"key", "bearer_token"}}), locked);
  EXPECT_EQ(stored("bearer_token"), "items=1 locked=1");
  EXPECT_EQ(secret("read_secret", {{"key", "account_number"}}), "ok null");
  EXPECT_EQ(secret("delete_secret", {{"key", "account_number"}}), "ok null");
  EXPECT_EQ(stored("account_number"), "items=0 locked=0");
  // A locked collection takes no item: the write fails and changes nothing.
  for (const char* k : {"bearer_token", "account_number"}) {
    const std::string got = secret("write_secret", {{"key", k}, {"value", "tok-2"}});
    EXPECT_EQ(got.rfind("err " + std::string(kSecretStoreUnreachable), 0), 0u) << k << ": " << got;
  }
  EXPECT_EQ(stored("bearer_token"), "items=1 locked=1");
  EXPECT_EQ(stored("account_number"), "items=0 locked=0");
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
