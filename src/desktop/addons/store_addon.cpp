/*
 * Serves the page's key-value stores. Each loaded file gets a Slot in the shared resource table,
 * holding its own strand on the runtime's blocking pool. Every operation on a store is posted to
 * that strand, so the load, reads and writes of one store run one at a time and in order.
 * rid_by_path_ maps a path to its resource id, so loading the same path again answers the existing
 * id once the queued load finishes. A failed load records its error in the slot and closes the id,
 * and calls queued behind it answer that error.
 */
#include "desktop/addons/store_addon.hpp"

#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <optional>

#include "blocks/kv_store.hpp"
#include "desktop/shell/shell.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {

using nlohmann::json;
using nlohmann::ordered_json;
using Strand = asio::strand<asio::thread_pool::executor_type>;

// Each posted task holds its own shared pointer to the slot, so the slot stays alive while tasks
// for it are still queued, even after its id is closed.
struct StoreAddon::Slot : Resource {
  explicit Slot(Strand s) : strand(std::move(s)) {}
  std::string_view kind() const override { return "stores"; }
  Strand strand;
  std::optional<addons::KvStore> store;  // touched on the strand only
  std::string load_error;                // set on the strand when the load failed
};

namespace {

// Builds the common error text; for example, key rid, op get and why "missing or not a resource
// id" give: invalid args `rid` for command `store.get`: missing or not a resource id.
std::string bad_arg(std::string_view key, std::string_view op, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `store." + std::string(op) + "`: " +
         std::string(why);
}


}  // namespace

StoreAddon::StoreAddon(Runtime* runtime, ResourceTable& resources, std::string data_dir)
    : runtime_(runtime), resources_(&resources), data_dir_(std::move(data_dir)) {}

StoreAddon::~StoreAddon() = default;

void StoreAddon::load(CommandCall& call) {
  auto p = call.args.find("path");
  if (p == call.args.end() || !p->is_string()) {
    call.responder.reject(bad_arg("path", "load", "missing or not a string"));
    return;
  }
  const std::string path = p->get<std::string>();
  // A path already in the map is reused only while its id still resolves in the table.
  if (auto it = rid_by_path_.find(path); it != rid_by_path_.end()) {
    if (auto slot = resources_->get<Slot>(it->second)) {
      // The same file again: the same store, so two openers never overwrite
      // each other's keys with stale copies.
      asio::post(slot->strand, [slot, rid = it->second, r = std::make_shared<Responder>(
                                                            std::move(call.responder))] {
        if (slot->store) r->resolve(rid); else r->reject(slot->load_error);
      });
      return;
    }
    // Closed by the page, or its load failed: the file is loaded afresh.
    rid_by_path_.erase(it);
  }
  addons::KvStoreOptions opts;
  opts.auto_save = false;  // the page saves right after its writes
  if (auto o = call.args.find("options"); o != call.args.end() && o->is_object()) {
    // Only an object under options.defaults is taken; anything else leaves the defaults unset.
    if (auto d = o->find("defaults"); d != o->end() && d->is_object()) opts.defaults = *d;
  }
  // Each store gets its own strand, so different stores can work in parallel on the pool.
  auto slot = std::make_shared<Slot>(asio::make_strand(runtime_->blocking_pool().get_executor()));
  // No owner: a store stays open across reloads of the page, which loads it
  // again by its path and gets the same id.
  auto added = resources_->add(slot);
  if (!added) {
    call.responder.reject(added.error());
    return;
  }
  const std::uint64_t rid = added.value();
  // The path is recorded before the load runs, so a second load of the same path during the first
  // one finds this id and queues behind it.
  rid_by_path_[path] = rid;
  asio::post(slot->strand, [slot, rid, path, opts = std::move(opts), dir = data_dir_, id = identifier_,
                            table = resources_,
                            r = std::make_shared<Responder>(std::move(call.responder))]() mutable {
    // Every failing step of the load ends through this lambda, which captures slot, rid and r by
    // reference.
    auto fail = [&](std::string error) {
      // Answers that were queued behind the load still see its error; the id
      // itself is given up, so that it holds no place in the table.
      slot->load_error = std::move(error);
      table->close(rid);
      r->reject(slot->load_error);
    };
    // An empty data_dir_ means the application data folder is looked up on the worker, from the
    // process environment and the identifier that start set.
    std::string data_dir = dir;
    if (data_dir.empty()) {
      auto d = addons::app_data_dir(addons::Env::from_process(), id);
      if (!d) return fail(d.error());
      data_dir = d.value();
    }
    auto s = addons::KvStore::load(data_dir, path, std::move(opts));
    if (!s) return fail(s.error());
    // Set only on success; later tasks see the loaded store because they run on the same strand.
    slot->store.emplace(std::move(s).value());
    r->resolve(rid);
  });
}

void StoreAddon::start(Shell& shell) { identifier_ = shell.context().identifier; }

bool StoreAddon::handle(std::string_view op, CommandCall& call) {
  if (op == "load") {
    load(call);
    return true;
  }
  if (op == "get_store") {
    auto p = call.args.find("path");
    if (p == call.args.end() || !p->is_string()) {
      call.responder.reject(bad_arg("path", "get_store", "missing or not a string"));
      return true;
    }
    auto it = rid_by_path_.find(p->get<std::string>());
    // A path that was never loaded, or whose id was closed, answers null instead of an error.
    auto slot = it == rid_by_path_.end() ? nullptr : resources_->get<Slot>(it->second);
    if (!slot) {
      call.responder.resolve(nullptr);
      return true;
    }
    asio::post(slot->strand, [slot, rid = it->second,
                              r = std::make_shared<Responder>(std::move(call.responder))] {
      // A store whose load failed also answers null.
      if (slot->store) r->resolve(rid); else r->resolve(nullptr);
    });
    return true;
  }

  enum class Op { Get, Set, Has, Delete, Clear, Reset, Keys, Values, Entries, Length, Reload, Save };
  // Only these names go on to the rid checks; any other op returns false.
  static const std::map<std::string_view, Op> kOps = {
      {"get", Op::Get},         {"set", Op::Set},       {"has", Op::Has},
      {"delete", Op::Delete},   {"clear", Op::Clear},   {"reset", Op::Reset},
      {"keys", Op::Keys},       {"values", Op::Values}, {"entries", Op::Entries},
      {"length", Op::Length},   {"reload", Op::Reload}, {"save", Op::Save}};
  auto found = kOps.find(op);
  if (found == kOps.end()) return false;
  const Op which = found->second;

  auto rid = call.args.find("rid");
  // The id must be a positive integer; zero, negatives, floats and strings are rejected before the
  // table lookup.
  if (rid == call.args.end() || !(rid->is_number_integer() && rid->get<std::int64_t>() > 0)) {
    call.responder.reject(bad_arg("rid", op, "missing or not a resource id"));
    return true;
  }
  auto slot = resources_->get<Slot>(rid->get<std::uint64_t>());
  if (!slot) {
    call.responder.reject("store." + std::string(op) + ": no store with resource id " +
                          std::to_string(rid->get<std::uint64_t>()));
    return true;
  }
  std::string key;
  // Only get, set, has and delete read a key; the other ops ignore a key if one is present.
  const bool needs_key = which == Op::Get || which == Op::Set || which == Op::Has || which == Op::Delete;
  if (needs_key) {
    auto k = call.args.find("key");
    if (k == call.args.end() || !k->is_string()) {
      call.responder.reject(bad_arg("key", op, "missing or not a string"));
      return true;
    }
    key = k->get<std::string>();
  }
  json value;
  if (which == Op::Set) {
    auto v = call.args.find("value");
    // A value that is present but null is accepted and stored; only a missing value is an error.
    if (v == call.args.end()) {
      call.responder.reject(bad_arg("value", op, "missing"));
      return true;
    }
    value = *v;
  }

  asio::post(slot->strand, [slot, which, key = std::move(key), value = std::move(value),
                            r = std::make_shared<Responder>(std::move(call.responder))]() mutable {
    // Tasks queued behind a failed load answer its recorded error; the generic text covers a slot
    // that has neither a store nor a recorded error.
    if (!slot->store) return r->reject(slot->load_error.empty() ? "the store is not loaded" : slot->load_error);
    addons::KvStore& s = *slot->store;
    auto answer = [&r](const Status& st) {
      if (st) r->resolve(nullptr); else r->reject(st.error());
    };
    switch (which) {
      case Op::Get: {
        auto v = s.get(key);
        // get answers a pair [value, found], so a stored null ([null, true]) can be told apart
        // from an absent key ([null, false]).
        r->resolve(ordered_json::array({v ? ordered_json(*v) : ordered_json(nullptr), v.has_value()}));
        break;
      }
      case Op::Set: answer(s.set(key, std::move(value))); break;
      case Op::Has: r->resolve(s.has(key)); break;
      case Op::Delete: {
        auto removed = s.remove(key);
        // delete resolves with the value that remove reports, or rejects with its error.
        if (removed) r->resolve(removed.value()); else r->reject(removed.error());
        break;
      }
      case Op::Clear: answer(s.clear()); break;
      case Op::Reset: answer(s.reset()); break;
      case Op::Keys: r->resolve(ordered_json(s.keys())); break;
      case Op::Values: {
        ordered_json out = ordered_json::array();
        for (auto& v : s.values()) out.push_back(ordered_json(v));
        r->resolve(std::move(out));
        break;
      }
      case Op::Entries: {
        ordered_json out = ordered_json::array();
        // entries answers an array of [key, value] pairs.
        for (auto& [k, v] : s.entries()) out.push_back(ordered_json::array({k, ordered_json(v)}));
        r->resolve(std::move(out));
        break;
      }
      case Op::Length: r->resolve(s.length()); break;
      case Op::Reload: answer(s.reload()); break;
      case Op::Save: answer(s.save()); break;
    }
  });
  return true;
}

}  // namespace qvpn::desktop
