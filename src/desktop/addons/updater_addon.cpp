#include "desktop/addons/updater_addon.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <set>
#include <variant>

#include "desktop/shell/shell.hpp"
#include "platform/runtime.hpp"

namespace qvpn::desktop {

using nlohmann::ordered_json;

struct UpdaterAddon::State {
  explicit State(ResourceTable& t) : resources(t) {}
  std::mutex mutex;
  ResourceTable& resources;
  UpdaterSettings settings;  // replaced once by start(), before any call
  struct Pending : Resource {
    explicit Pending(addons::UpdateOffer o) : offer(std::move(o)) {}
    std::string_view kind() const override { return "update offers"; }
    addons::UpdateOffer offer;
    // After the download: the verified release, in its file beside the target.
    std::shared_ptr<addons::UpdateDownload> verified;
  };
  // The ids of the offers made and not yet closed; the table holds them.
  std::set<std::uint64_t> offers;
  bool installing = false;
};

namespace {

using StatePtr = std::shared_ptr<UpdaterAddon::State>;

UpdaterSettings settings_of(UpdaterAddon::State& s) {
  std::lock_guard lock(s.mutex);
  return s.settings;
}

addons::ProgramFile program_of(const UpdaterSettings& s) {
  return s.program ? *s.program : addons::this_program_file();
}

Result<addons::MinisignPublicKey> key_of(const UpdaterSettings& s) {
  if (s.pubkey.empty()) return Err("Updates are disabled: no update key is configured");
  return addons::usable_update_key(s.pubkey, s.release_build);
}

bool is_https(std::string_view url) { return url.substr(0, 8) == "https://"; }

// Every request of the updater, and each of its redirects, is https only.
HttpOptions https_only(HttpOptions opts) {
  opts.https_only = true;
  return opts;
}

asio::awaitable<Result<std::string>> fetch(Runtime& rt, HttpOptions opts, std::string url,
                                           std::string_view what) {
  HttpClient client(rt, https_only(std::move(opts)));
  auto got = co_await client.get(url);
  if (auto* e = std::get_if<HttpError>(&got)) {
    co_return Err(std::string(what) + " failed: " + e->message);
  }
  auto& resp = std::get<HttpResponse>(got);
  if (resp.status != 200) {
    co_return Err(std::string(what) + " failed: " + http_status_line(resp.status));
  }
  co_return std::move(resp.body);
}

asio::awaitable<void> do_check(Runtime& rt, StatePtr st, Responder r) {
  UpdaterSettings s = settings_of(*st);
  // A key that cannot verify anything makes every offer useless: say so now.
  auto key = key_of(s);
  if (!key) co_return r.reject(key.error());
  if (s.endpoints.empty()) co_return r.reject("No update endpoint is configured");
  std::string last_error;
  for (const auto& endpoint : s.endpoints) {
    if (!is_https(endpoint)) {
      last_error = "Update endpoint is not https: " + redact_url_credentials(endpoint);
      continue;
    }
    auto body = co_await fetch(rt, s.manifest_http, endpoint, "Update check");
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto manifest = addons::parse_update_manifest(body.value(), s.platform);
    if (!manifest) co_return r.reject(manifest.error());
    auto offer = addons::select_update(manifest.value(), s.current_version);
    if (!offer) co_return r.reject(offer.error());
    if (!offer.value()) co_return r.resolve(nullptr);
    addons::UpdateOffer o = std::move(*offer.value());
    std::uint64_t rid = 0;
    {
      std::lock_guard lock(st->mutex);
      // Only the newest offer is kept: a downloaded release takes the disk
      // beside the AppImage, and older checks must not keep theirs alive.
      if (!st->installing) {
        for (std::uint64_t old : st->offers) st->resources.close(old);
        st->offers.clear();
      }
      // No owner: an offer outlives a reload of the page, as the add-on does.
      auto added = st->resources.add(std::make_shared<UpdaterAddon::State::Pending>(o));
      if (!added) co_return r.reject(added.error());
      rid = added.value();
      st->offers.insert(rid);
    }
    co_return r.resolve(ordered_json{{"rid", rid},
                                     {"available", true},
                                     {"currentVersion", s.current_version},
                                     {"version", o.version},
                                     {"date", o.pub_date.empty() ? ordered_json(nullptr) : ordered_json(o.pub_date)},
                                     {"body", o.notes.empty() ? ordered_json(nullptr) : ordered_json(o.notes)}});
  }
  r.reject(last_error);
}

enum class Step { Download, Install, Both };

asio::awaitable<Status> download_step(Runtime& rt, const UpdaterSettings& s,
                                      std::shared_ptr<UpdaterAddon::State::Pending> p,
                                      const addons::MinisignPublicKey& key, const std::string& target) {
  if (p->verified) co_return ok_status();
  // Made on the transfer pool too: it sweeps the directory first.
  auto create = [&target] { return addons::UpdateDownload::create(target); };
  auto made = co_await rt.run_transfer(create);
  if (!made) co_return Err(made.error());
  std::shared_ptr<addons::UpdateDownload> file = std::move(made).value();
  HttpClient client(rt, https_only(s.download_http));
  HttpBodySink into_file = [file](std::string_view piece) { return file->append(piece); };
  auto got = co_await client.get(p->offer.url, std::move(into_file));
  if (auto* e = std::get_if<HttpError>(&got)) co_return Err("Update download failed: " + e->message);
  if (long status = std::get<HttpResponse>(got).status; status != 200)
    co_return Err("Update download failed: " + http_status_line(status));
  const addons::UpdateOffer offer = p->offer;
  auto verify = [&file, &offer, &key] { return file->verify(offer, key); };
  // A release is large: checking and writing it are long jobs, kept off the
  // pool whose short jobs the engine waits for.
  Status ok = co_await rt.run_transfer(verify);
  if (!ok) co_return Err("Update refused: " + ok.error());
  p->verified = std::move(file);
  co_return ok_status();
}

asio::awaitable<void> do_update(Runtime& rt, StatePtr st, std::uint64_t rid, Step step, Responder r) {
  UpdaterSettings s = settings_of(*st);
  std::shared_ptr<UpdaterAddon::State::Pending> p;
  {
    std::lock_guard lock(st->mutex);
    p = st->resources.get<UpdaterAddon::State::Pending>(rid);
    if (p && st->installing) co_return r.reject("An update is already being installed");
    if (p) st->installing = true;
  }
  if (!p) co_return r.reject("No update with resource id " + std::to_string(rid) + "; check again");
  auto done = [&st] {
    std::lock_guard lock(st->mutex);
    st->installing = false;
  };
  auto key = key_of(s);
  if (!key) {
    done();
    co_return r.reject(key.error());
  }
  // Known before the download, so that a program not run as an AppImage
  // does not fetch a release it cannot install; the download is written
  // beside it.
  auto target = addons::appimage_update_target(program_of(s));
  if (!target) {
    done();
    co_return r.reject(target.error());
  }
  if (step != Step::Install || !p->verified) {
    if (step == Step::Install) {
      done();
      co_return r.reject("The update has not been downloaded yet");
    }
    Status d = co_await download_step(rt, s, p, key.value(), target.value());
    if (!d) {
      done();
      co_return r.reject(d.error());
    }
  }
  if (step != Step::Download) {
    const addons::UpdateOffer offer = p->offer;
    const addons::MinisignPublicKey k = key.value();
    std::shared_ptr<addons::UpdateDownload> file = p->verified;
    auto install = [&file, &offer, &k] { return file->install(offer, k); };
    Status ok = co_await rt.run_transfer(install);
    {
      std::lock_guard lock(st->mutex);
      p->verified.reset();
    }
    if (!ok) {
      done();
      co_return r.reject(ok.error());
    }
    std::lock_guard lock(st->mutex);
    st->resources.close(rid);
    st->offers.erase(rid);
  }
  done();
  r.resolve(nullptr);
}

}  // namespace

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  s.download_http.connect_timeout = std::chrono::milliseconds(10000);
  s.download_http.total_timeout = std::chrono::minutes(15);
  // An AppImage carries the program and its web engine: far above a profile.
  // It goes to a file beside the AppImage as it arrives, never into memory.
  s.download_http.max_body_bytes = std::size_t{1} << 30;
  s.manifest_http.total_timeout = std::chrono::milliseconds(20000);
  return s;
}

UpdaterAddon::UpdaterAddon(Runtime* runtime, ResourceTable& resources, UpdaterSettings settings)
    : runtime_(runtime), state_(std::make_shared<State>(resources)) {
  state_->settings = std::move(settings);
}

UpdaterSettings updater_settings_for(const AppContext& ctx, UpdaterSettings s) {
  if (s.endpoints.empty()) s.endpoints = ctx.updater.endpoints;
  if (s.pubkey.empty()) s.pubkey = ctx.updater.pubkey;
  if (s.current_version.empty()) s.current_version = ctx.version;
  return s;
}

void UpdaterAddon::start(Shell& shell) {
  std::lock_guard lock(state_->mutex);
  state_->settings = updater_settings_for(shell.context(), std::move(state_->settings));
}

bool UpdaterAddon::handle(std::string_view op, CommandCall& call) {
  if (op == "check") {
    runtime_->spawn(do_check(*runtime_, state_, std::move(call.responder)));
    return true;
  }
  Step step;
  if (op == "download") {
    step = Step::Download;
  } else if (op == "install") {
    step = Step::Install;
  } else if (op == "download_and_install") {
    step = Step::Both;
  } else {
    return false;
  }
  auto rid = call.args.find("rid");
  if (rid == call.args.end() || !(rid->is_number_integer() && rid->get<std::int64_t>() > 0)) {
    call.responder.reject("invalid args `rid` for command `updater." + std::string(op) +
                          "`: missing or not a resource id");
    return true;
  }
  runtime_->spawn(do_update(*runtime_, state_, rid->get<std::uint64_t>(), step, std::move(call.responder)));
  return true;
}

}  // namespace qvpn::desktop
