/*
 * Builds the three pools of Runtime, starts detached coroutines whose escaping exception is
 * printed to standard error instead of ending the process, and on destruction stops all three
 * pools before joining them; a blocking or transfer count of 0 becomes 1.
 */
#include "platform/runtime.hpp"

#include <cstdio>
#include <thread>

namespace qvpn {

namespace {
// A nonzero request is used as given; 0 takes the hardware count with a floor of 2, e.g. an
// unknown count (0) or 1 gives 2, and 8 gives 8.
unsigned pick_workers(unsigned requested) {
  if (requested != 0) return requested;
  unsigned n = std::thread::hardware_concurrency();
  return n < 2 ? 2 : n;
}
}  // namespace

Runtime::Runtime(unsigned workers, unsigned blocking_workers, unsigned transfer_workers)
    : tasks_(pick_workers(workers)),
      blocking_(blocking_workers == 0 ? 1 : blocking_workers),
      transfers_(transfer_workers == 0 ? 1 : transfer_workers) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::spawn(asio::awaitable<void> task) { spawn(executor(), std::move(task)); }

void Runtime::spawn(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  asio::co_spawn(ex, std::move(task), [](std::exception_ptr ep) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "quelmar-vpn: task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "quelmar-vpn: task failed\n");
    }
  });
}

void Runtime::stop() {
  tasks_.stop();
  blocking_.stop();
  transfers_.stop();
}

void Runtime::join() {
  tasks_.join();
  blocking_.join();
  transfers_.join();
}

}  // namespace qvpn
