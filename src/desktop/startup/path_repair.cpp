#include "desktop/startup/path_repair.hpp"

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <exception>

#include "platform/process.hpp"

namespace qvpn::desktop {

std::optional<std::string> extract_marked_path(std::string_view out) {
  auto begin = out.rfind(kPathStartMarker);
  if (begin == std::string_view::npos) return std::nullopt;
  begin += kPathStartMarker.size();
  auto end = out.find(kPathEndMarker, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = out.substr(begin, end - begin);
  // One "NAME=value" line per variable; PATH's value ends at its line break.
  std::size_t pos = 0;
  while (pos < block.size()) {
    auto nl = block.find('\n', pos);
    std::string_view line = block.substr(pos, nl == std::string_view::npos ? block.npos : nl - pos);
    pos = nl == std::string_view::npos ? block.size() : nl + 1;
    if (line.substr(0, 5) != "PATH=") continue;
    std::string_view v = line.substr(5);
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    if (v.empty() || v.find('\0') != std::string_view::npos) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

Result<std::string> login_shell_path(const std::string& shell, std::chrono::milliseconds limit) {
  if (shell.empty() || shell.front() != '/') return Err("SHELL is not an absolute path");
  if (::access(shell.c_str(), X_OK) != 0) return Err("SHELL is not executable");

  SpawnOptions opts;
  opts.program = shell;
  // env prints PATH the same way in every shell (fish would join "$PATH" with
  // spaces); the markers separate it from banners that profiles print.
  const std::string script = "printf '\\n%s\\n' '" + std::string(kPathStartMarker) + "'; env; printf '\\n%s\\n' '" +
                             std::string(kPathEndMarker) + "'";
  opts.args = {"-l", "-i", "-c", script};
  opts.stdin_mode = StdinMode::Null;
  opts.stdout_mode = OutputMode::Pipe;
  opts.stderr_mode = OutputMode::Null;
  opts.kill_on_drop = true;
  // A session of its own: no controlling terminal for the interactive shell to
  // stop on, and one process group to kill at the limit.
  opts.new_session = true;

  asio::io_context io;
  std::optional<Result<CapturedRun>> result;
  std::exception_ptr failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> { result.emplace(co_await run_and_capture(opts, limit)); },
      [&](std::exception_ptr ep) { failure = ep; });
  io.run();
  if (failure || !result) return Err("the login shell could not be run");
  if (!*result) return Err(result->error());
  const CapturedRun& run = result->value();
  if (run.timed_out) return Err("the login shell did not finish in time");
  auto path = extract_marked_path(run.out);
  if (!path) return Err("the login shell printed no PATH");
  return std::move(*path);
}

Status repair_path_from_login_shell() {
  const char* shell = std::getenv("SHELL");
  if (!shell) return Err("SHELL is not set");
  auto path = login_shell_path(shell);
  if (!path) return Err(path.error());
  if (::setenv("PATH", path.value().c_str(), 1) != 0) return Err("PATH could not be set");
  return ok_status();
}

}  // namespace qvpn::desktop
