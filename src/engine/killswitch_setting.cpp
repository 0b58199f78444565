#include "engine/killswitch_setting.hpp"

#include <functional>
#include <utility>

#include "engine/profile.hpp"
#include "platform/utf8.hpp"

namespace qvpn::engine {

namespace {

std::uint64_t take_request(Engine& e) {
  return e.state().with([](VpnInner& s) { return ++s.kill_switch_requests; });
}

asio::awaitable<Status> enable(EnginePtr e, std::optional<std::string> config_path) {
  const std::uint64_t request = take_request(*e);
  std::optional<std::string> source;
  if (config_path) {
    std::string t(trim_unicode_ws(*config_path));
    if (!t.empty()) source = std::move(t);
  }
  if (!source) source = e->state().with([](VpnInner& v) { return v.cached_config_path; });
  if (!source) co_return Err(std::string(kKillSwitchNeedsPath));
  auto prepared = co_await prepare_and_cache_config(e, *source);
  if (!prepared) co_return Err(prepared.error());
  std::string text = std::move(prepared).value();

  // Both run in the helper's turn: a disable that finished while this enable
  // downloaded or waited wins, and the flag is stored before any other run
  // can change the table.
  std::function<bool()> still_wanted = [e, request] {
    return e->state().with([&](VpnInner& v) { return v.kill_switch_off_request < request; });
  };
  std::function<void()> record = [e] {
    e->state().with([](VpnInner& v) { v.kill_switch_enabled = true; });
  };
  auto applied = co_await e->killswitch().apply_kill_switch_in_turn(
      true, text, std::move(still_wanted), std::move(record));
  Status st = applied ? std::move(*applied) : Err(std::string(kKillSwitchEnableOvertaken));
  if (!st) {
    emit_log(*e, "[ui] Kill switch enable failed: " + st.error());
    co_return st;
  }
  emit_log(*e, "[ui] Kill switch set: true");
  co_return Status{};
}

asio::awaitable<Status> disable(EnginePtr e) {
  const std::uint64_t request = take_request(*e);
  std::function<void()> record_gone = [e, request] {
    e->state().with([&](VpnInner& v) {
      v.kill_switch_enabled = false;
      if (v.kill_switch_off_request < request) v.kill_switch_off_request = request;
    });
  };
  DisableOutcome out = co_await e->killswitch().disable_and_confirm(std::move(record_gone));
  if (!out.helper) {
    emit_log(*e, "[ui] Kill switch disable failed: " + out.helper.error());
    co_return out.helper;
  }
  // A table that nft still lists keeps the switch on record. One that nft
  // could not be asked about is reported off (the helper said it removed
  // it), with a warning instead of a claim that the table is gone.
  // (Tests, not a switch: g++ 12 miscompiles a co_return inside a switch.)
  if (disable_leaves_switch_on(*out.table)) co_return Err(std::string(kKillSwitchTableRemains));
  if (out.table->state == TableState::Unknown)
    emit_log(*e, kill_switch_table_unknown_text(out.table->reason));
  emit_log(*e, "[ui] Kill switch set: false");
  co_return Status{};
}

}  // namespace

std::string kill_switch_table_unknown_text(std::string_view reason) {
  return "[ui] WARNING: kill switch disable returned success, but nft could not be asked "
         "whether its table is gone (inet/quelmarkillswitch): " +
         std::string(reason) + ". Internet may remain blocked.";
}

asio::awaitable<Status> set_kill_switch(EnginePtr e, bool enabled,
                                        std::optional<std::string> config_path) {
  if (enabled) co_return co_await enable(std::move(e), std::move(config_path));
  co_return co_await disable(std::move(e));
}

}  // namespace qvpn::engine
