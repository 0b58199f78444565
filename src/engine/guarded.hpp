// The engine lock. The record is reachable only through with(), which runs a
// plain (non-coroutine) function under the mutex: a coroutine body cannot be
// passed, so nothing can ever suspend, wait for I/O, a child or a timer while
// holding the lock.
#pragma once

#include <asio/awaitable.hpp>

#include <mutex>
#include <type_traits>
#include <utility>

namespace qvpn::engine {

template <class T>
struct is_awaitable : std::false_type {};
template <class T, class E>
struct is_awaitable<asio::awaitable<T, E>> : std::true_type {};

template <class T>
class Guarded {
 public:
  template <class... A>
  explicit Guarded(A&&... a) : value_(std::forward<A>(a)...) {}

  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, T&> {
    using R = std::invoke_result_t<F&, T&>;
    static_assert(!is_awaitable<std::remove_cvref_t<R>>::value,
                  "the engine lock must never be held across a suspension");
    std::lock_guard<std::mutex> g(mutex_);
    return f(value_);
  }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace qvpn::engine
