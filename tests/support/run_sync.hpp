// Runs a coroutine on a runtime from a test body and waits for its result.
#pragma once

#include <asio/co_spawn.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>

#include "platform/runtime.hpp"

namespace qvpn::testing {

using namespace std::chrono_literals;

// Runs a coroutine on the runtime and waits for its result.
template <class T>
T run_sync(Runtime& rt, asio::awaitable<T> aw, std::chrono::seconds limit = 60s) {
  // co_spawn wants a default-constructible result, which Result<T> is not.
  auto wrap = [](asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  std::promise<std::optional<T>> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), wrap(std::move(aw)),
                 [&p](std::exception_ptr ep, std::optional<T> v) {
                   if (ep) p.set_exception(ep);
                   else p.set_value(std::move(v));
                 });
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
  return std::move(*f.get());
}

inline void run_sync(Runtime& rt, asio::awaitable<void> aw, std::chrono::seconds limit = 60s) {
  std::promise<void> p;
  auto f = p.get_future();
  asio::co_spawn(rt.executor(), std::move(aw), [&p](std::exception_ptr ep) {
    if (ep) p.set_exception(ep);
    else p.set_value();
  });
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("coroutine timed out");
  f.get();
}

}  // namespace qvpn::testing
