// The async runtime: a multi-threaded pool for tasks, a small pool for short
// blocking work (file reads and writes, the carrier read of every watcher
// tick) and a pool of its own for long transfers (profile and update
// downloads, which may stall for many seconds), so that no task thread is ever
// held up by a slow disk or network and no short job ever waits behind a
// download.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace qvpn {

class Runtime {
 public:
  // workers == 0 picks the number of hardware threads (at least 2).
  explicit Runtime(unsigned workers = 0, unsigned blocking_workers = 2,
                   unsigned transfer_workers = 4);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  asio::any_io_executor executor() { return tasks_.get_executor(); }
  asio::thread_pool& task_pool() { return tasks_; }
  asio::thread_pool& blocking_pool() { return blocking_; }
  asio::thread_pool& transfer_pool() { return transfers_; }

  // Starts a detached task on the task pool. An escaping exception is a bug
  // in the task: it is reported on standard error and the process goes on.
  void spawn(asio::awaitable<void> task);
  void spawn(const asio::any_io_executor& ex, asio::awaitable<void> task);

  // Runs f on the blocking pool and resumes the calling coroutine on its own
  // executor with f's result.
  //
  // f is taken by reference and moved out only when the work is posted: the
  // caller's temporary lives until its co_await expression completes. (A
  // by-value lambda parameter of a coroutine is destroyed twice by g++ 12.)
  template <class F>
  auto run_blocking(F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    return run_blocking_on(blocking_, std::forward<F>(f));
  }

  // The same on the transfer pool: for work that may take seconds or minutes
  // (a network transfer, writing out a downloaded release). Transfers queue
  // only behind other transfers.
  template <class F>
  auto run_transfer(F&& f) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    return run_blocking_on(transfers_, std::forward<F>(f));
  }

  void stop();
  void join();

  template <class F>
  static auto run_blocking_on(asio::thread_pool& pool, F&& f)
      -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
    using Fn = std::decay_t<F>;
    using R = std::invoke_result_t<Fn&>;
    if constexpr (std::is_void_v<R>) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
          [&pool, &f](auto handler) {
            asio::post(pool, [f = Fn(std::forward<F>(f)), h = std::move(handler)]() mutable {
              std::exception_ptr ep;
              try {
                f();
              } catch (...) {
                ep = std::current_exception();
              }
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
            });
          },
          asio::use_awaitable);
    } else {
      std::optional<R> out;
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
          [&pool, &f, &out](auto handler) {
            asio::post(pool, [f = Fn(std::forward<F>(f)), &out, h = std::move(handler)]() mutable {
              std::exception_ptr ep;
              try {
                out.emplace(f());
              } catch (...) {
                ep = std::current_exception();
              }
              auto ex = asio::get_associated_executor(h);
              asio::post(ex, [h = std::move(h), ep]() mutable { std::move(h)(ep); });
            });
          },
          asio::use_awaitable);
      co_return std::move(*out);
    }
  }

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
  asio::thread_pool transfers_;
};

}  // namespace qvpn
