// A watched boolean per session: the stop side (in current_session, and a second
// handle held by a stop while it waits) publishes true; the session's receiver
// sees a published value even if it was sent before it first looked, and sees
// the signal closed when every sender is gone.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace qvpn::engine {

class StopSignal {
  struct State {
    std::mutex m;
    bool value = false;
    bool seen_change = true;  // no unseen publication yet
    int senders = 0;
    bool receiver_alive = true;
    std::function<void()> waker;  // set by the receiver; called outside m
  };

 public:
  class Sender {
   public:
    Sender() = default;
    Sender(const Sender& o);
    Sender& operator=(const Sender& o);
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender&& o) noexcept;
    ~Sender();
    // false when the receiving side is gone.
    bool send(bool v) const;
    // The receiving side is gone: the session that held it has ended.
    bool receiver_gone() const;
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class StopSignal;
    explicit Sender(std::shared_ptr<State> s);
    void release();
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    // Ready when a value was published since the last mark_seen(), or when
    // every sender is gone.
    bool ready() const;
    bool closed() const;
    // Reads the current value and marks it seen.
    bool take();
    // Called (from any thread) on each publication and when the last sender goes.
    void set_waker(std::function<void()> w);

   private:
    friend class StopSignal;
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::shared_ptr<State> s_;
  };

  // A new signal with the value false.
  static std::pair<Sender, Receiver> create();
};

}  // namespace qvpn::engine
