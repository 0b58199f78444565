/*
 * Keeps the page's secrets in the Secret Service through libsecret's asynchronous password calls,
 * and turns the page's three secret commands into calls on a SecretStore. Each call puts a Job on
 * the heap with the completion callback and the key, passes it as the callback's user data, and
 * takes it back into a unique_ptr inside the callback, so it is freed however that callback ends.
 * A lookup or clear that finds nothing hands its Job on to decide_absent, which searches again
 * without unlocking and turns a locked match into an error.
 */
#include "desktop/secrets/secrets.hpp"

#include <libsecret/secret.h>

#include <array>
#include <memory>

namespace qvpn::desktop {

namespace {

// The whole list of allowed keys: is_secret_key scans it, and key_arg refuses any other key with
// "unknown secret key".
constexpr std::array<std::string_view, 4> kKeys = {"bearer_token", "account_number", "quelmar_vpn_username",
                                                   "quelmar_vpn_password"};

const SecretSchema* schema() {
  // Built once on first call and shared by every lookup, store, clear and search; the attribute
  // list ends with an entry whose name is null.
  static const SecretSchema s = {
      "org.quelmarsecurity.vpn.desktop.Secret",
      SECRET_SCHEMA_NONE,
      {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of err and frees it, so the caller must not use it afterwards; a null error, or
// one without a message, still yields the unreachable prefix followed by "unknown error".
std::string unreachable(GError* err) {
  std::string m(kSecretStoreUnreachable);
  m += err && err->message ? err->message : "unknown error";
  if (err) g_error_free(err);
  return m;
}

GHashTable* attributes(const std::string& key) {
  // The table frees its values with g_free but never its keys, which is why the string literal can
  // go in through a const_cast; the caller releases the table with g_hash_table_unref.
  GHashTable* a = g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free);
  g_hash_table_insert(a, const_cast<char*>("key"), g_strdup(key.c_str()));
  return a;
}

// Heap state for one asynchronous call; the key is kept so that decide_absent can search for the
// same key again.
template <class F>
struct Job {
  F done;
  std::string key;
};

// libsecret's lookup and clear see only unlocked items: a locked one reads as
// absent and is "cleared" without being touched, even beside an unlocked
// match that the clear did remove. A search that does not unlock tells the
// two apart: one match still locked means the secret is there. A match found
// unlocked was stored since the first answer, which then still stands.
template <class J, class OnAbsent>
void decide_absent(std::unique_ptr<J> job, OnAbsent absent) {
  GHashTable* a = attributes(job->key);
  // Owns the Job and the absent handler while the search runs; the callback takes it back into a
  // unique_ptr, so both are freed when that callback returns.
  struct Decide {
    std::unique_ptr<J> job;
    OnAbsent absent;
  };
  secret_service_search(nullptr, schema(), a, SECRET_SEARCH_ALL, nullptr,
                        [](GObject*, GAsyncResult* res, gpointer p) {
                          std::unique_ptr<Decide> d(static_cast<Decide*>(p));
                          GError* err = nullptr;
                          GList* items = secret_service_search_finish(nullptr, res, &err);
                          if (err) return d->job->done(Err(unreachable(err)));
                          bool locked = false;
                          for (GList* i = items; i; i = i->next) {
                            auto* item = SECRET_IS_ITEM(i->data) ? SECRET_ITEM(i->data) : nullptr;
                            // Entries that are not items are skipped; one locked item among any
                            // number of unlocked ones is enough.
                            locked = locked || (item && secret_item_get_locked(item));
                          }
                          g_list_free_full(items, g_object_unref);
                          // Example: a clear removed one unlocked match, but a second sits in a
                          // locked collection; the search returns it locked, so the caller gets
                          // kSecretStoreLocked rather than success.
                          if (locked) return d->job->done(Err(std::string(kSecretStoreLocked)));
                          // No locked match: the first answer stands, and the handler answers the
                          // Job's callback.
                          d->absent(*d->job);
                        },
                        new Decide{std::move(job), std::move(absent)});
  g_hash_table_unref(a);
}

class LibsecretStore final : public SecretStore {
 public:
  void read(std::string key, std::function<void(Result<std::optional<std::string>>)> done) override {
    using J = Job<std::function<void(Result<std::optional<std::string>>)>>;
    GHashTable* a = attributes(key);
    secret_password_lookupv(schema(), a, nullptr,
                            [](GObject*, GAsyncResult* res, gpointer p) {
                              std::unique_ptr<J> job(static_cast<J*>(p));
                              GError* err = nullptr;
                              gchar* pw = secret_password_lookup_finish(res, &err);
                              if (err) return job->done(Err(unreachable(err)));
                              // A null password without an error only means no unlocked match, so
                              // it is not called absent until decide_absent has ruled out a locked
                              // one.
                              if (!pw) {
                                return decide_absent(std::move(job),
                                                     [](J& j) { j.done(std::optional<std::string>()); });
                              }
                              std::string v = pw;
                              secret_password_free(pw);  // wipes the copy libsecret made
                              job->done(std::optional<std::string>(std::move(v)));
                            },
                            new J{std::move(done), key});
    g_hash_table_unref(a);
  }

  void write(std::string key, std::string value, std::function<void(Status)> done) override {
    using J = Job<std::function<void(Status)>>;
    GHashTable* a = attributes(key);
    const std::string label = "Quelmar VPN: " + key;
    secret_password_storev(schema(), a, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr,
                           [](GObject*, GAsyncResult* res, gpointer p) {
                             std::unique_ptr<J> job(static_cast<J*>(p));
                             GError* err = nullptr;
                             // On failure err may still be null; unreachable then reports "unknown
                             // error".
                             if (!secret_password_store_finish(res, &err)) {
                               return job->done(Err(unreachable(err)));
                             }
                             job->done(ok_status());
                           },
                           new J{std::move(done), key});
    g_hash_table_unref(a);
  }

  void remove(std::string key, std::function<void(Status)> done) override {
    using J = Job<std::function<void(Status)>>;
    GHashTable* a = attributes(key);
    secret_password_clearv(schema(), a, nullptr,
                           [](GObject*, GAsyncResult* res, gpointer p) {
                             std::unique_ptr<J> job(static_cast<J*>(p));
                             GError* err = nullptr;
                             // The return value is ignored: only an error matters here, and
                             // whether the secret is gone is settled by decide_absent below.
                             secret_password_clear_finish(res, &err);
                             if (err) return job->done(Err(unreachable(err)));
                             // Removed or not, a match in a locked collection
                             // was skipped: the secret is not gone while one
                             // is left.
                             decide_absent(std::move(job), [](J& j) { j.done(ok_status()); });
                           },
                           new J{std::move(done), key});
    g_hash_table_unref(a);
  }
};

// Example: args {"key": 5} give "invalid args `key` for command `read_secret`: missing or not a
// string"; {"key": "other"} give "unknown secret key: other".
Result<std::string> key_arg(const nlohmann::json& args, std::string_view cmd) {
  auto k = args.find("key");
  if (k == args.end() || !k->is_string()) {
    return Err("invalid args `key` for command `" + std::string(cmd) + "`: missing or not a string");
  }
  std::string key = k->get<std::string>();
  if (!is_secret_key(key)) return Err("unknown secret key: " + key);
  return key;
}

}  // namespace

bool is_secret_key(std::string_view key) {
  for (auto k : kKeys) {
    if (k == key) return true;
  }
  return false;
}

SecretStore& desktop_secret_store() {
  static LibsecretStore store;
  return store;
}

// Returns false, leaving the call untouched, only for names other than the three secret commands;
// for those it returns true, having either rejected the call or started a store operation that
// answers it later.
bool dispatch_secret_command(SecretStore& store, CommandCall& call) {
  const std::string& n = call.name;
  if (n != "read_secret" && n != "write_secret" && n != "delete_secret") return false;
  auto key = key_arg(call.args, n);
  if (!key) {
    call.responder.reject(key.error());
    return true;
  }
  // The responder moves into a shared_ptr so that the copyable std::function callbacks can hold it
  // until the store answers.
  auto r = std::make_shared<Responder>(std::move(call.responder));
  if (n == "read_secret") {
    store.read(std::move(key).value(), [r](Result<std::optional<std::string>> v) {
      if (!v) return r->reject(v.error());
      // An absent secret resolves to JSON null, a present one to its string.
      if (v.value()) r->resolve(*v.value()); else r->resolve(nullptr);
    });
  } else if (n == "write_secret") {
    // The value is checked only after the key, so a call with both wrong reports the key.
    auto v = call.args.find("value");
    if (v == call.args.end() || !v->is_string()) {
      r->reject("invalid args `value` for command `write_secret`: missing or not a string");
      return true;
    }
    store.write(std::move(key).value(), v->get<std::string>(), [r](Status s) {
      if (s) r->resolve(nullptr); else r->reject(s.error());
    });
  } else {
    store.remove(std::move(key).value(), [r](Status s) {
      if (s) r->resolve(nullptr); else r->reject(s.error());
    });
  }
  return true;
}

}  // namespace qvpn::desktop
