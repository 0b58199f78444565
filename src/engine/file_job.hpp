// The engine's blocking file work, run on the runtime's pool for blocking work.
#pragma once

#include <sys/stat.h>

#include <asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/result.hpp"
#include "platform/runtime.hpp"

namespace qvpn::engine {

inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";

// Whether the path names something the file system can find, following
// links: what "exists" means for a profile, the helper and OpenVPN. Any kind
// of file counts.
inline bool path_can_be_looked_up(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Runs f, which returns a Status or a Result, off the task threads. A job that
// could not complete (it threw) is a failure with the text "background task
// failed", never an exception in the caller: a connect reports it like any
// other failed step and cleans up after itself.
template <class F>
auto run_file_job(Runtime& rt, F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  try {
    co_return co_await rt.run_blocking(std::forward<F>(f));
  } catch (...) {
    co_return Err(std::string(kBackgroundTaskFailed));
  }
}

}  // namespace qvpn::engine
