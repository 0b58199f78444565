// The engine's view of the machine: the network path and reachability, and the
// privileged kill-switch helper. Production implementations run ip, nft, the
// helper and pkexec; tests inject their own.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/network_path.hpp"
#include "engine/tunnel_check.hpp"
#include "platform/result.hpp"

namespace qvpn::engine {

class NetworkOps {
 public:
  virtual ~NetworkOps() = default;
  virtual asio::awaitable<std::optional<NetworkPath>> get_primary_network_path() = 0;
  virtual asio::awaitable<bool> base_network_path_is_usable(NetworkPath path) = 0;
  // The path over which a probe connection succeeded, or none.
  virtual asio::awaitable<std::optional<NetworkPath>> internet_is_reachable() = 0;

  // What the machine says about the tun device `device` and the routes to
  // the internet (the addresses of tunnel_check.hpp; IPv6 only when the
  // device carries it).
  virtual asio::awaitable<TunnelFacts> tunnel_facts(std::string device) = 0;

  // Calls on_change, from a thread of its own, whenever the kernel's routes,
  // addresses or links change, until the watch is dropped (which waits for a
  // call under way).
  class RouteWatch {
   public:
    virtual ~RouteWatch() = default;
    // Why the watch could not be opened (it then never calls), with the
    // system's text; nothing when it watches.
    virtual std::optional<std::string> failure() const { return std::nullopt; }
  };
  virtual std::unique_ptr<RouteWatch> watch_routes(std::function<void()> on_change) = 0;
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

// The kill switch as the engine uses it. The sequences (when a change may
// run, what a stop's clean-up skips, when the flag is stored) are written here
// once, over three primitives an implementation supplies and a turn it may
// enforce, so that stand-ins in tests go through the same decisions as the
// helper does.
class KillSwitchOps {
 public:
  // Held while one sequence has the kill switch to itself.
  class Turn {
   public:
    virtual ~Turn() = default;
  };
  using TurnHold = std::unique_ptr<Turn>;

  virtual ~KillSwitchOps() = default;

  asio::awaitable<Status> apply_kill_switch(bool enable, std::optional<std::string> config_path);

  // apply_kill_switch as one decision: `still_wanted` is asked when this
  // change's turn comes (it says no: nothing runs, the result is nullopt), and
  // `record` runs after a success, both before any other helper run can start,
  // so a flag read and stored there always matches the table. Either may be
  // empty.
  asio::awaitable<std::optional<Status>> apply_kill_switch_in_turn(
      bool enable, std::optional<std::string> config_path, std::function<bool()> still_wanted,
      std::function<void()> record);

  // The disable and the table query in one turn; `record_gone` runs unless
  // nft still lists the table, before any other helper run can start.
  asio::awaitable<DisableOutcome> disable_and_confirm(std::function<void()> record_gone);

  // The clean-up after a stop, in one turn: nothing while a change is in
  // flight (it decides the table, and may wait for the user), nothing when
  // kill_switch_on() says the switch is on (read in the turn, after any
  // change that was ahead); otherwise the disable that never asks the user
  // (its result dropped) and what the table query then says.
  asio::awaitable<std::optional<TableQuery>> disable_unless(std::function<bool()> kill_switch_on);

  asio::awaitable<TableQuery> query_killswitch_table();

  // A helper run that outlived its turn (one that could not be ended at its
  // limit) changes the table whenever it ends, after the runs that came
  // later: its success is then what the table shows, and `record` is told
  // whether it left the table there. Set once, before any run.
  void on_late_change(std::function<void(bool table_present)> record);

 protected:
  // What an implementation calls when such a run ends, with its direction and
  // whether it succeeded (a failed run changed nothing). Safe to call after
  // this object is gone.
  std::function<void(bool enable, bool succeeded)> late_change_report() const;

  // The primitives, each called inside the turn.
  // The change itself, by whatever means it takes (the user may be asked).
  virtual asio::awaitable<Status> change(bool enable, const std::optional<std::string>& path) = 0;
  // A disable that never asks the user.
  virtual asio::awaitable<Status> disable_quietly() = 0;
  virtual asio::awaitable<TableQuery> query_table() = 0;
  // Waits until nothing else runs; the turn lasts as long as the hold. None
  // by default: an implementation whose primitives may overlap enforces one.
  virtual asio::awaitable<TurnHold> take_turn() { co_return nullptr; }

 private:
  // The changes (enables and disables) that hold or wait for the turn.
  std::atomic<int> changes_in_flight_{0};
  std::shared_ptr<std::function<void(bool)>> late_record_ =
      std::make_shared<std::function<void(bool)>>();
};

}  // namespace qvpn::engine
