#include "engine/connect.hpp"

#include <functional>
#include <variant>

#include "engine/file_job.hpp"
#include "engine/profile.hpp"
#include "engine/profile_check.hpp"
#include "engine/session.hpp"
#include "engine/session_decisions.hpp"
#include "platform/http.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

namespace qvpn::engine {

namespace {

constexpr std::string_view kKsNewSource =
    "Kill switch is ON and VPN is disconnected, so internet is intentionally blocked. Switch "
    "server while connected (so we can prefetch), or disable kill switch once to cache the new "
    "config.";
constexpr std::string_view kKsNoCache =
    "Kill switch is ON but no cached config exists yet. Disable kill switch once, connect, then "
    "enable it.";
constexpr std::string_view kKsCacheMissing =
    "Kill switch is ON but cached config file is missing. Disable kill switch once, connect, then "
    "enable it.";

// What this attempt wrote and must remove if it does not reach OpenVPN.
struct AttemptFiles {
  std::optional<std::string> downloaded_profile;
  std::optional<SessionFile> auth_file;
};

void remove_attempt_files(Engine& e, const AttemptFiles& files) {
  if (files.auth_file) delete_owned_auth_file(files.auth_file->path);
  if (files.downloaded_profile) {
    bool ks_on = e.state().with([](VpnInner& s) { return s.kill_switch_enabled; });
    if (!ks_on) delete_owned_profile(*files.downloaded_profile);
  }
}

constexpr std::string_view kNoInternet =
    "[ui] No usable internet connection. Quelmar VPN will wait and connect automatically when "
    "internet returns.";

// What the connect recorded when it took the guard, read in the same turn.
struct Start {
  bool ks_on = false;
  VpnStatus status = VpnStatus::Disconnected;
  std::optional<std::string> prev_source;
  std::optional<std::string> prev_cached;
  std::optional<std::string> prev_cached_source;
  // The value of the user-intent counter this connect stands for. A newer
  // wish (a disconnect, a connect of the user's) moves the counter on;
  // connection_wanted cannot tell, since an older session that fails by
  // itself clears it too.
  std::uint64_t intent = 0;
  std::uint64_t attempt = 0;
  // The new profile is fetched over the running tunnel before it is stopped.
  bool prefetch = false;
};

// Whether this connect is still wanted; on the way it restores the wish an
// older session's failure may have cleared. Call under the lock.
bool claim_wish(VpnInner& s, const Start& start) {
  if (s.user_intent != start.intent) return false;
  s.connection_wanted = true;
  return true;
}

// A status of this connect's, reported only while it still stands for the
// user's wish: a superseded connect says nothing.
bool report_if_wanted(Engine& e, const Start& start, VpnStatus status) {
  return e.state().with([&](VpnInner& s) {
    if (!claim_wish(s, start)) return false;
    store_status_locked(e, s, status);
    return true;
  });
}

asio::awaitable<Result<ConnectOutcome>> connect_body(EnginePtr e, const std::string& source,
                                                     const std::string& username,
                                                     const std::string& password,
                                                     const Start& start) {
  const bool is_url = looks_like_url(source);

  std::optional<NetworkPath> base;
  if (start.ks_on) {
    // With the kill switch on and no tunnel the probe is blocked by design.
    base = co_await e->network().get_primary_network_path();
  } else {
    base = co_await e->network().internet_is_reachable();
    if (!base) {
      // Decided and reported in one turn of the lock, so that a disconnect
      // during the probe is never followed by "waiting_network".
      bool waiting = e->state().with([&](VpnInner& s) {
        if (!claim_wish(s, start)) return false;
        s.waiting_for_network = true;
        emit_log(*e, kNoInternet);
        store_status_locked(*e, s, VpnStatus::WaitingNetwork);
        return true;
      });
      co_return waiting ? ConnectOutcome::WaitingForNetwork : ConnectOutcome::Cancelled;
    }
  }

  std::uint64_t sid = e->state().with([](VpnInner& s) { return s.take_sid(); });
  AttemptFiles files;

  std::optional<std::string> prefetched;
  if (start.prefetch) {
    emit_log(*e,
             "[ui] Kill switch ON + VPN connected: prefetching new config over tunnel before "
             "switching...");
    auto got = co_await prepare_config(e, source, sid);
    if (!got) co_return Err(got.error());
    prefetched = got.value();
    e->state().with([&](VpnInner& s) {
      if (s.user_intent == start.intent) s.config_source = source;
    });
    files.downloaded_profile = prefetched;
  }

  // No OpenVPN of ours starts beside one that an earlier run left.
  co_await e->leftovers_ended();
  // Superseded meanwhile: the newer wish stops and reports for itself.
  auto give_up = [&]() -> Result<ConnectOutcome> {
    remove_attempt_files(*e, files);
    return ConnectOutcome::Cancelled;
  };
  if (!e->state().with([&](VpnInner& s) { return s.user_intent == start.intent; }))
    co_return give_up();
  co_await stop_current_session(e);
  bool connecting = e->state().with([&](VpnInner& s) {
    if (!claim_wish(s, start)) return false;
    s.session_stop_requested = false;
    store_status_locked(*e, s, VpnStatus::Connecting);
    return true;
  });
  if (!connecting) co_return give_up();
  // A profile URL may carry user:password; that part never reaches a log line.
  emit_log(*e, "[ui] Connecting using config: " + redact_url_credentials(source));

  auto fail = [&](std::string text) -> Result<ConnectOutcome> {
    remove_attempt_files(*e, files);
    report_if_wanted(*e, start, VpnStatus::Disconnected);
    return Err(std::move(text));
  };

  std::string profile;
  if (prefetched) {
    profile = *prefetched;
  } else if (start.ks_on && is_url) {
    switch (choose_cached_profile(start.prev_source, start.prev_cached, start.prev_cached_source,
                                  source)) {
      case CachedProfileChoice::NewSource: co_return fail(std::string(kKsNewSource));
      case CachedProfileChoice::NoCache: co_return fail(std::string(kKsNoCache));
      case CachedProfileChoice::Reuse: break;
    }
    if (!path_can_be_looked_up(*start.prev_cached)) co_return fail(std::string(kKsCacheMissing));
    profile = *start.prev_cached;
  } else {
    auto got = co_await prepare_config(e, source, sid);
    if (!got) co_return fail(got.error());
    profile = got.value();
    if (is_url) files.downloaded_profile = profile;
  }

  // A cached or local profile has not been through the download check.
  if (!files.downloaded_profile) {
    auto check = [profile] { return check_profile_file(profile); };
    Status checked = co_await run_file_job(e->runtime(), std::move(check));
    if (!checked) co_return fail(checked.error());
  }

  auto auth = write_auth_file(username, password, sid);
  if (!auth) co_return fail(auth.error());
  files.auth_file = std::move(auth).value();

  std::optional<bool> ks_now = e->state().with([&](VpnInner& s) -> std::optional<bool> {
    if (!claim_wish(s, start)) return std::nullopt;
    s.remember_prepared(profile, source);
    s.last_username = username;
    s.last_password = password;
    s.clear_connected_since();
    if (base) s.base_network = base;
    s.waiting_for_network = false;
    return s.kill_switch_enabled;
  });
  if (!ks_now) co_return give_up();

  if (*ks_now) {
    emit_log(*e, "[ui] Kill switch enabled: applying for config " + profile);
    // The flag is read again in the helper's turn: a disable that finished
    // while this apply waited has taken the table away, and this connect must
    // not put it back behind the switch's back; nor does a connect that a
    // newer wish has superseded meanwhile.
    std::function<bool()> still_on = [e, intent = start.intent] {
      return e->state().with(
          [&](VpnInner& s) { return s.kill_switch_enabled && s.user_intent == intent; });
    };
    auto applied =
        co_await e->killswitch().apply_kill_switch_in_turn(true, profile, std::move(still_on), {});
    if (applied && !*applied) {
      emit_log(*e, "[ui] Kill switch apply failed: " + applied->error());
      co_return fail(applied->error());
    }
  }

  auto [stop_tx, stop_rx] = StopSignal::create();
  // A disconnect that arrived while this connect downloaded or applied the kill
  // switch wins: the session is recorded only while the tunnel is still wanted.
  bool recorded = e->state().with([&](VpnInner& s) {
    if (!claim_wish(s, start)) return false;
    s.current_session = CurrentSession{std::move(stop_tx), sid};
    return true;
  });
  if (!recorded) co_return give_up();

  SessionInputs in;
  in.sid = sid;
  in.profile_path = profile;
  in.owns_profile = files.downloaded_profile.has_value();
  in.auth_path = files.auth_file->path;
  in.auth_lock = std::move(files.auth_file->lock);
  in.stop_rx = std::move(stop_rx);
  in.connect_timeout_ms = e->config().connect_timeout_ms;
  start_openvpn_session(e, std::move(in));
  co_return ConnectOutcome::SessionStarted;
}

}  // namespace

asio::awaitable<Result<ConnectOutcome>> vpn_connect_attempt(EnginePtr e, std::string raw_source,
                                                            std::string username,
                                                            std::string password,
                                                            ConnectOrigin origin) {
  const std::string source(trim_unicode_ws(raw_source));
  const bool is_url = looks_like_url(source);
  // The guard, the checks and the wish recorded, in one turn: a connect the
  // user asks for supersedes an automatic one that runs, since the user's
  // request is the newer wish; beside one that still stands for the current
  // wish it is refused.
  using Opening = std::variant<Start, ConnectOutcome, std::string>;
  Opening opening = e->state().with([&](VpnInner& s) -> Opening {
    // The user spoke after the automatic reconnect read the wish it acts on.
    if (origin.automatic && s.user_intent != origin.intent) return ConnectOutcome::Cancelled;
    if (s.connect_in_progress() && (origin.automatic || !s.connect_guard->automatic))
      return ConnectOutcome::AlreadyInProgress;
    if (source.empty()) return std::string("configPath is required");
    if (is_blank(username) || is_blank(password))
      return std::string("username/password are required");

    if (!origin.automatic) ++s.user_intent;
    Start st;
    st.ks_on = s.kill_switch_enabled;
    st.status = s.current_status;
    st.prev_source = s.config_source;
    st.prev_cached = s.cached_config_path;
    st.prev_cached_source = s.cached_config_source;
    st.intent = s.user_intent;
    st.attempt = s.next_connect_attempt++;
    s.connect_guard = ConnectGuard{st.attempt, st.intent, origin.automatic};
    s.session_stop_requested = false;
    s.connection_wanted = true;
    // The tunnel runs on while the new profile downloads over it: until the
    // profile is there, the source an automatic rebuild reads stays its own.
    st.prefetch = st.ks_on && st.status == VpnStatus::Connected && is_url;
    if (!st.prefetch) s.config_source = source;
    s.last_username = username;
    s.last_password = password;
    return st;
  });
  if (auto* outcome = std::get_if<ConnectOutcome>(&opening)) co_return *outcome;
  if (auto* refused = std::get_if<std::string>(&opening)) co_return Err(std::move(*refused));
  const Start start = std::get<Start>(opening);

  // The guard goes with this connect, whichever way it ends, unless a newer
  // connect holds it by then.
  auto release = [&] {
    return e->state().with([&](VpnInner& s) {
      if (s.connect_guard && s.connect_guard->attempt == start.attempt) s.connect_guard.reset();
      return s.user_intent == start.intent;
    });
  };
  std::optional<Result<ConnectOutcome>> result;
  try {
    result = co_await connect_body(e, source, username, password, start);
  } catch (...) {
    release();
    throw;
  }
  const bool still_wanted = release();
  // A failure of a connect that a newer wish superseded is nobody's concern:
  // the newer wish reports for itself.
  if (!*result && !still_wanted) co_return ConnectOutcome::Cancelled;
  co_return std::move(*result);
}

asio::awaitable<Status> vpn_connect_inner(EnginePtr e, std::string source, std::string username,
                                          std::string password) {
  auto r = co_await vpn_connect_attempt(e, std::move(source), std::move(username),
                                        std::move(password), ConnectOrigin::user());
  if (!r) co_return Err(r.error());
  if (r.value() == ConnectOutcome::AlreadyInProgress) co_return Err(std::string(kConnectInProgress));
  co_return Status{};
}

}  // namespace qvpn::engine
