/*
 * Every Sender and the one Receiver share one State under its mutex: senders are counted so the
 * receiver can see the signal closed, send clears seen_change and take sets it, and the waker is
 * copied under the lock but called after it is dropped, so it may take the lock again.
 */
#include "engine/stop_signal.hpp"

namespace qvpn::engine {

namespace {
void call(const std::function<void()>& w) {
  if (w) w();
}
}  // namespace

std::pair<StopSignal::Sender, StopSignal::Receiver> StopSignal::create() {
  auto s = std::make_shared<State>();
  return {Sender(s), Receiver(s)};
}

StopSignal::Sender::Sender(std::shared_ptr<State> s) : s_(std::move(s)) {
  std::lock_guard g(s_->m);
  ++s_->senders;
}

StopSignal::Sender::Sender(const Sender& o) : s_(o.s_) {
  if (s_) {
    std::lock_guard g(s_->m);
    ++s_->senders;
  }
}

StopSignal::Sender& StopSignal::Sender::operator=(const Sender& o) {
  if (this != &o) {
    // Copying first raises the count, so moving into a sender that shares the same State never
    // lets the count touch zero in between.
    Sender copy(o);
    *this = std::move(copy);
  }
  return *this;
}

StopSignal::Sender& StopSignal::Sender::operator=(Sender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

StopSignal::Sender::~Sender() { release(); }

void StopSignal::Sender::release() {
  if (!s_) return;
  std::function<void()> w;
  {
    std::lock_guard g(s_->m);
    // Only the last sender to go wakes the receiver, letting it see closed().
    if (--s_->senders == 0) w = s_->waker;
  }
  s_.reset();
  call(w);
}

bool StopSignal::Sender::send(bool v) const {
  if (!s_) return false;
  std::function<void()> w;
  {
    std::lock_guard g(s_->m);
    if (!s_->receiver_alive) return false;
    s_->value = v;
    // Clearing seen_change makes ready() true until take(), even when the same value is sent
    // twice.
    s_->seen_change = false;
    w = s_->waker;
  }
  call(w);
  return true;
}

bool StopSignal::Sender::receiver_gone() const {
  if (!s_) return true;
  std::lock_guard g(s_->m);
  return !s_->receiver_alive;
}

StopSignal::Receiver::~Receiver() {
  if (!s_) return;
  std::lock_guard g(s_->m);
  s_->receiver_alive = false;
  s_->waker = nullptr;
}

bool StopSignal::Receiver::ready() const {
  std::lock_guard g(s_->m);
  return !s_->seen_change || s_->senders == 0;
}

bool StopSignal::Receiver::closed() const {
  std::lock_guard g(s_->m);
  return s_->senders == 0;
}

bool StopSignal::Receiver::take() {
  std::lock_guard g(s_->m);
  s_->seen_change = true;
  return s_->value;
}

void StopSignal::Receiver::set_waker(std::function<void()> w) {
  std::lock_guard g(s_->m);
  s_->waker = std::move(w);
}

}  // namespace qvpn::engine
