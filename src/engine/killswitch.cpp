#include "engine/killswitch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/file_job.hpp"
#include "platform/process.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

namespace qvpn::engine {

namespace {

std::string stream_text(const std::string& raw) {
  std::string text = to_valid_utf8(raw);
  if (is_blank(text)) return {};
  return text;
}

std::string duration_text(milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Counts a change from before it waits for the turn until it is done.
struct InFlight {
  std::atomic<int>& n;
  explicit InFlight(std::atomic<int>& c) : n(c) { ++n; }
  ~InFlight() { --n; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

std::string first_line_of(const std::string& raw) {
  std::string text = to_valid_utf8(raw);
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = trim_unicode_ws(rest.substr(0, nl));
    if (!line.empty()) return std::string(line.substr(0, 200));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

asio::awaitable<Status> KillSwitchOps::apply_kill_switch(bool enable,
                                                         std::optional<std::string> config_path) {
  std::function<bool()> always;
  std::function<void()> no_record;
  auto st = co_await apply_kill_switch_in_turn(enable, std::move(config_path), std::move(always),
                                               std::move(no_record));
  co_return std::move(*st);
}

asio::awaitable<std::optional<Status>> KillSwitchOps::apply_kill_switch_in_turn(
    bool enable, std::optional<std::string> config_path, std::function<bool()> still_wanted,
    std::function<void()> record) {
  std::optional<std::string> path;
  if (enable) {
    std::string trimmed(config_path ? trim_unicode_ws(*config_path) : std::string_view{});
    if (trimmed.empty()) co_return Err("config_path is required when enabling kill switch.");
    if (!path_can_be_looked_up(trimmed)) co_return Err("config_path does not exist: " + trimmed);
    path = std::move(trimmed);
  }
  // While a change waits (perhaps for the user's answer to polkit), a stop's
  // clean-up must not queue behind it: the change decides the table anyway.
  InFlight in_flight(changes_in_flight_);
  TurnHold turn = co_await take_turn();
  if (still_wanted && !still_wanted()) co_return std::nullopt;
  Status st = co_await change(enable, path);
  if (st.ok() && record) record();
  co_return st;
}

asio::awaitable<DisableOutcome> KillSwitchOps::disable_and_confirm(
    std::function<void()> record_gone) {
  InFlight in_flight(changes_in_flight_);
  TurnHold turn = co_await take_turn();
  DisableOutcome out;
  out.helper = co_await change(false, std::nullopt);
  if (!out.helper.ok()) co_return out;
  out.table = co_await query_table();
  if (!disable_leaves_switch_on(*out.table) && record_gone) record_gone();
  co_return out;
}

asio::awaitable<std::optional<TableQuery>> KillSwitchOps::disable_unless(
    std::function<bool()> kill_switch_on) {
  if (changes_in_flight_.load() > 0) co_return std::nullopt;
  TurnHold turn = co_await take_turn();
  if (kill_switch_on && kill_switch_on()) co_return std::nullopt;
  // Best effort: a stop must not raise a dialog.
  (void)co_await disable_quietly();
  co_return co_await query_table();
}

asio::awaitable<TableQuery> KillSwitchOps::query_killswitch_table() {
  TurnHold turn = co_await take_turn();
  co_return co_await query_table();
}

void KillSwitchOps::on_late_change(std::function<void(bool table_present)> record) {
  *late_record_ = std::move(record);
}

std::function<void(bool, bool)> KillSwitchOps::late_change_report() const {
  return [record = late_record_](bool enable, bool succeeded) {
    if (succeeded && *record) (*record)(enable);
  };
}

AsyncMutex::Guard::~Guard() {
  if (m_) m_->slot_.try_receive([](asio::error_code, bool) {});
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await slot_.async_send(asio::error_code{}, true, asio::use_awaitable);
  co_return Guard(this);
}

HelperKillSwitch::HelperKillSwitch(Runtime& rt, EngineConfig cfg)
    : cfg_(std::move(cfg)), ex_(rt.executor()), turn_(rt.executor()) {}

namespace {

struct HeldTurn final : KillSwitchOps::Turn {
  explicit HeldTurn(AsyncMutex::Guard g) : guard(std::move(g)) {}
  AsyncMutex::Guard guard;
};

}  // namespace

asio::awaitable<KillSwitchOps::TurnHold> HelperKillSwitch::take_turn() {
  co_return std::make_unique<HeldTurn>(co_await turn_.lock());
}

asio::awaitable<Status> HelperKillSwitch::change(bool enable,
                                                 const std::optional<std::string>& path) {
  HelperRun direct = co_await run_helper(false, enable, path);
  // The direct failure is dropped: polkit asks the user instead. Not while
  // the direct run goes on, though: the two would change the table side by
  // side.
  if (direct.status.ok() || !direct.ended) co_return direct.status;
  co_return (co_await run_helper(true, enable, path)).status;
}

asio::awaitable<Status> HelperKillSwitch::disable_quietly() {
  co_return (co_await run_helper(false, false, std::nullopt)).status;
}

asio::awaitable<HelperKillSwitch::HelperRun> HelperKillSwitch::run_helper(
    bool through_pkexec, bool enable, const std::optional<std::string>& profile_path) {
  if (!path_can_be_looked_up(cfg_.helper_path))
    co_return HelperRun{Err("Kill switch helper missing: " + cfg_.helper_path)};

  std::vector<std::string> helper_args = {"killswitch", enable ? "enable" : "disable"};
  if (enable) {
    helper_args.push_back("--config");
    helper_args.push_back(profile_path.value_or(std::string{}));
  }
  SpawnOptions opts;
  if (through_pkexec) {
    opts.program = cfg_.pkexec_program;
    opts.args.push_back(cfg_.helper_path);
    opts.args.insert(opts.args.end(), helper_args.begin(), helper_args.end());
  } else {
    opts.program = cfg_.helper_path;
    opts.args = std::move(helper_args);
  }
  opts.stdin_mode = StdinMode::Null;
  opts.stdout_mode = OutputMode::Pipe;
  opts.stderr_mode = OutputMode::Pipe;
  opts.kill_on_drop = false;  // pkexec may be waiting for the user's answer
  // A direct run that hangs must not hold the kill switch's turn, and with it
  // every connect and every stop's clean-up: after its limit it is ended with
  // whatever it started, and counts as failed (one that cannot be ended is
  // left to end by itself, below). Through pkexec the user may take their
  // time to answer, and the helper then runs as root, out of our reach.
  // Either way, output that a left-behind process keeps open is read only
  // briefly after the exit.
  std::optional<milliseconds> limit;
  if (!through_pkexec) {
    opts.new_process_group = true;
    limit = cfg_.helper_limit;
  }

  const std::string start_failure =
      through_pkexec ? "Failed to start pkexec: " : "Failed to start kill switch helper: ";
  auto run = co_await run_and_capture(std::move(opts), limit);
  if (!run.ok()) co_return HelperRun{Err(start_failure + run.error())};
  const std::string failure =
      "Kill switch helper failed.\n" + stream_text(run->out) + "\n" + stream_text(run->err);
  // A direct run past its limit that cannot be ended runs with more rights
  // than ours (a helper installed to raise them). Waiting for it would hold
  // the turn past the limit for as long as it likes; it fails now, and what
  // it did once it ends is reported then, since it ends after the runs that
  // came later.
  if (run->still_running) {
    auto outlived = [](std::function<void(bool, bool)> report, Child child,
                       bool enable) -> asio::awaitable<void> {
      ExitStatus st = co_await child.wait();
      report(enable, st.success());
    };
    asio::co_spawn(ex_, outlived(late_change_report(), std::move(*run->still_running), enable),
                   asio::detached);
    co_return HelperRun{Err(failure), false};
  }
  if (run->status.wait_failed) co_return HelperRun{Err(start_failure + run->status.wait_error)};
  if (run->status.success()) co_return HelperRun{ok_status()};
  co_return HelperRun{Err(failure)};
}

std::optional<std::string> HelperKillSwitch::locate_nft() const {
  if (auto found = find_in_path(cfg_.nft_program)) return found;
  // A desktop user's PATH usually lacks /usr/sbin.
  if (!cfg_.nft_fallback_path.empty() && ::access(cfg_.nft_fallback_path.c_str(), X_OK) == 0)
    return cfg_.nft_fallback_path;
  return std::nullopt;
}

asio::awaitable<TableQuery> HelperKillSwitch::query_table() {
  auto nft = locate_nft();
  if (!nft) co_return TableQuery{TableState::Unknown, "nft was not found"};

  SpawnOptions opts;
  opts.program = *nft;
  opts.args = {"list", "table", kKillSwitchTableFamily, kKillSwitchTableName};
  opts.stdin_mode = StdinMode::Null;
  opts.stdout_mode = OutputMode::Null;
  opts.stderr_mode = OutputMode::Pipe;  // only to tell "no such table" from "not allowed"
  opts.c_locale = true;  // "No such file or directory" is matched in English
  opts.kill_on_drop = true;
  opts.new_process_group = true;  // the time limit then ends whatever it started
  auto run = co_await run_and_capture(std::move(opts), cfg_.system_program_limit);
  if (!run.ok()) co_return TableQuery{TableState::Unknown, "could not start nft: " + run.error()};
  if (run->timed_out)
    co_return TableQuery{TableState::Unknown,
                         "nft did not answer within " + duration_text(cfg_.system_program_limit)};
  const ExitStatus& st = run->status;
  if (st.success()) co_return TableQuery{TableState::Present, {}};
  if (st.wait_failed)
    co_return TableQuery{TableState::Unknown, "waiting for nft failed: " + st.wait_error};
  if (!st.exited)
    co_return TableQuery{TableState::Unknown,
                         "nft was ended by signal " + std::to_string(st.signal)};
  // The kernel's ENOENT for the table; anything else (EPERM for a user
  // without CAP_NET_ADMIN, a translated message) leaves the question open.
  if (st.code == 1 && run->err.find("No such file or directory") != std::string::npos)
    co_return TableQuery{TableState::Absent, {}};
  std::string line = first_line_of(run->err);
  if (line.empty())
    co_return TableQuery{TableState::Unknown, "nft exited with code " + std::to_string(st.code)};
  co_return TableQuery{TableState::Unknown, "nft: " + line};
}

asio::awaitable<void> cleanup_killswitch_when_disabled(EnginePtr e) {
  auto flag = [e] { return e->state().with([](VpnInner& s) { return s.kill_switch_enabled; }); };
  if (flag()) co_return;

  // The flag is read again in the helper's turn, so an enable that finished
  // meanwhile is not undone here.
  auto answered = co_await e->killswitch().disable_unless(flag);
  if (!answered) co_return;
  const TableQuery& q = *answered;

  if (q.state == TableState::Present) {
    emit_log(*e,
             "[ui] WARNING: kill switch nft table still exists after disable attempt. Internet may "
             "remain blocked.");
  } else if (q.state == TableState::Unknown && e->note_first_unknown_table()) {
    // Said once: without privileges nft can never be asked, and the same line
    // after every stop would only bury the others.
    emit_log(*e, "[ui] Could not check the kill switch nft table: " + q.reason);
  }
}

}  // namespace qvpn::engine
