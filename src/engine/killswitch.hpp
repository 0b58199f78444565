// The kill switch: the privileged helper that creates and removes the nftables
// table, run directly and, when that fails, through pkexec; and the question
// whether the table is there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <optional>
#include <string>

#include "engine/engine.hpp"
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

class HelperKillSwitch : public KillSwitchOps {
 public:
  HelperKillSwitch(Runtime& rt, EngineConfig cfg);

 protected:
  // No two helper runs or table queries of this object ever overlap, and a
  // change keeps its turn through both of its runs, so the table always
  // reflects the last helper run that finished. The one exception, a direct
  // run that could not be ended at its limit, goes on alone after the turn;
  // its end is reported as a late change.
  // The direct run, then pkexec when it failed and has ended.
  asio::awaitable<Status> change(bool enable, const std::optional<std::string>& path) override;
  // The direct run only: never pkexec.
  asio::awaitable<Status> disable_quietly() override;
  asio::awaitable<TableQuery> query_table() override;
  asio::awaitable<TurnHold> take_turn() override;

 private:
  struct HelperRun {
    Status status;
    // False for a direct run past its limit that could not be ended.
    bool ended = true;
  };
  asio::awaitable<HelperRun> run_helper(bool through_pkexec, bool enable,
                                        const std::optional<std::string>& profile_path);
  std::optional<std::string> locate_nft() const;

  EngineConfig cfg_;
  asio::any_io_executor ex_;
  AsyncMutex turn_;
};

// The kill-switch clean-up that runs at the end of every stop: with the
// switch off, the table a crashed run or a failed disable left is removed.
asio::awaitable<void> cleanup_killswitch_when_disabled(EnginePtr e);

}  // namespace qvpn::engine
