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

class KillSwitchOps {
 public:
  virtual ~KillSwitchOps() = default;
  virtual asio::awaitable<Status> apply_kill_switch(bool enable,
                                                    std::optional<std::string> config_path) = 0;
  virtual asio::awaitable<Status> run_helper_direct(bool enable,
                                                    std::optional<std::string> profile_path) = 0;
  virtual asio::awaitable<bool> killswitch_table_exists() = 0;
  // The clean-up after a stop: none while an apply is in flight or when
  // kill_switch_on() (asked in the helper's turn) says the switch is on;
  // otherwise a best-effort disable that never asks the user, and what the
  // table query then says.
  virtual asio::awaitable<std::optional<TableQuery>> disable_unless(
      std::function<bool()> kill_switch_on) = 0;

  // apply_kill_switch, with `record` run after a success and before any other
  // helper run can start, so a flag stored there always matches the table.
  virtual asio::awaitable<Status> apply_kill_switch_and_record(bool enable,
                                                               std::optional<std::string> path,
                                                               std::function<void()> record) {
    Status st = co_await apply_kill_switch(enable, std::move(path));
    if (st.ok() && record) record();
    co_return st;
  }
};

}  // namespace qvpn::engine
