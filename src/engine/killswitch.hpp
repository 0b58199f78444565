// The kill switch: the privileged helper that creates and removes the nftables
// table, run directly and, when that fails, through pkexec; and the question
// whether the table is there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "engine/engine_config.hpp"
#include "engine/system_ops.hpp"
#include "platform/result.hpp"

namespace qvpn {
class Runtime;
}

namespace qvpn::engine {

inline constexpr const char* kKillSwitchTableFamily = "inet";
inline constexpr const char* kKillSwitchTableName = "quelmarkillswitch";

// An async mutex: at most one holder; the others wait without blocking a
// thread. Safe to use from any thread of the runtime.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    AsyncMutex* m_;
  };

  explicit AsyncMutex(const asio::any_io_executor& ex) : slot_(ex, 1) {}
  asio::awaitable<Guard> lock();

 private:
  // A channel with room for one message used as a semaphore: a holder is a
  // message in the buffer; the next sender waits until it is taken out.
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slot_;
};

class HelperKillSwitch final : public KillSwitchOps {
 public:
  HelperKillSwitch(Runtime& rt, EngineConfig cfg);

  // Each of these runs alone: no two helper runs or table queries of this
  // object ever overlap, and an apply keeps its turn through both of its runs,
  // so the table always reflects the last helper run that finished.
  asio::awaitable<Status> apply_kill_switch(bool enable,
                                            std::optional<std::string> config_path) override;
  asio::awaitable<Status> run_helper_direct(bool enable,
                                            std::optional<std::string> profile_path) override;
  asio::awaitable<Status> run_helper_pkexec(bool enable, std::optional<std::string> profile_path);
  // True only when nft listed the table.
  asio::awaitable<bool> killswitch_table_exists() override;
  asio::awaitable<TableQuery> query_killswitch_table() override;

  // The turn is taken before `still_wanted` is asked and kept through both
  // helper runs and `record`.
  asio::awaitable<std::optional<Status>> apply_kill_switch_in_turn(
      bool enable, std::optional<std::string> config_path, std::function<bool()> still_wanted,
      std::function<void()> record) override;
  // Both helper runs, the table query and `record_gone` in one turn.
  asio::awaitable<DisableOutcome> disable_and_confirm(std::function<void()> record_gone) override;
  // The clean-up after a stop, in one turn: nothing while a change is in
  // flight (it decides the table, and may wait for the user), nothing when kill_switch_on()
  // says the switch is on (read in the turn, after any apply that was ahead);
  // otherwise the direct disable (result dropped, never pkexec) and the table
  // query.
  asio::awaitable<std::optional<TableQuery>> disable_unless(
      std::function<bool()> kill_switch_on) override;

 private:
  asio::awaitable<Status> run_helper(bool through_pkexec, bool enable,
                                     const std::optional<std::string>& profile_path);
  // The direct run, then pkexec when it failed; `record` after a success.
  asio::awaitable<Status> run_both(bool enable, const std::optional<std::string>& path,
                                   const std::function<void()>& record);
  asio::awaitable<TableQuery> query_table();
  std::optional<std::string> locate_nft() const;

  EngineConfig cfg_;
  AsyncMutex turn_;
  std::atomic<int> applies_in_flight_{0};
};

}  // namespace qvpn::engine
