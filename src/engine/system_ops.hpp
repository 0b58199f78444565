// The engine's view of the machine: the network path and reachability, and the
// privileged kill-switch helper. Production implementations run ip, nft, the
// helper and pkexec; tests inject their own.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>

#include "engine/network_path.hpp"
#include "platform/result.hpp"

namespace qvpn::engine {

class NetworkOps {
 public:
  virtual ~NetworkOps() = default;
  virtual asio::awaitable<std::optional<NetworkPath>> get_primary_network_path() = 0;
  virtual asio::awaitable<bool> base_network_path_is_usable(NetworkPath path) = 0;
  // The path over which a probe connection succeeded, or none.
  virtual asio::awaitable<std::optional<NetworkPath>> internet_is_reachable() = 0;
};

// Absent is what nft said; Unknown means nft could not be asked (missing, not
// permitted, timed out, any other error) and says nothing about the table.
enum class TableState { Present, Absent, Unknown };

struct TableQuery {
  TableState state = TableState::Unknown;
  std::string reason;  // why the state is Unknown; empty otherwise
};

// After a successful helper disable: only a table that nft still lists keeps
// the switch on record. When nft cannot be asked at all (no privileges, as for
// every desktop user) the helper's success is all there is to go on; refusing
// there would leave the switch impossible to turn off.
inline bool disable_leaves_switch_on(const TableQuery& q) { return q.state == TableState::Present; }

// A disable and the check that confirms it, made as one decision.
struct DisableOutcome {
  Status helper;  // the helper's answer
  // What nft said after the helper succeeded; absent when the helper failed.
  std::optional<TableQuery> table;
};

class KillSwitchOps {
 public:
  virtual ~KillSwitchOps() = default;
  virtual asio::awaitable<Status> apply_kill_switch(bool enable,
                                                    std::optional<std::string> config_path) = 0;
  virtual asio::awaitable<Status> run_helper_direct(bool enable,
                                                    std::optional<std::string> profile_path) = 0;
  virtual asio::awaitable<bool> killswitch_table_exists() = 0;
  virtual asio::awaitable<TableQuery> query_killswitch_table() {
    bool present = co_await killswitch_table_exists();
    co_return TableQuery{present ? TableState::Present : TableState::Absent, {}};
  }
  // The clean-up after a stop: none while an apply is in flight or when
  // kill_switch_on() (asked in the helper's turn) says the switch is on;
  // otherwise a best-effort disable that never asks the user, and what the
  // table query then says. Here there is no queue of helper runs to wait in,
  // so the question is asked at once; an implementation with one overrides.
  virtual asio::awaitable<std::optional<TableQuery>> disable_unless(
      std::function<bool()> kill_switch_on) {
    if (kill_switch_on && kill_switch_on()) co_return std::nullopt;
    (void)co_await run_helper_direct(false, std::nullopt);
    co_return co_await query_killswitch_table();
  }

  // apply_kill_switch as one decision: `still_wanted` is asked when this
  // change's turn comes (it says no: nothing runs, the result is nullopt), and
  // `record` runs after a success, both before any other helper run can start,
  // so a flag read and stored there always matches the table. Either may be
  // empty.
  virtual asio::awaitable<std::optional<Status>> apply_kill_switch_in_turn(
      bool enable, std::optional<std::string> path, std::function<bool()> still_wanted,
      std::function<void()> record) {
    if (still_wanted && !still_wanted()) co_return std::nullopt;
    Status st = co_await apply_kill_switch(enable, std::move(path));
    if (st.ok() && record) record();
    co_return st;
  }

  // The disable and the table query in one turn; `record_gone` runs unless
  // nft still lists the table, before any other helper run can start.
  virtual asio::awaitable<DisableOutcome> disable_and_confirm(std::function<void()> record_gone) {
    DisableOutcome out;
    out.helper = co_await apply_kill_switch(false, std::nullopt);
    if (!out.helper.ok()) co_return out;
    out.table = co_await query_killswitch_table();
    if (!disable_leaves_switch_on(*out.table) && record_gone) record_gone();
    co_return out;
  }
};

}  // namespace qvpn::engine
