#pragma once

#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

namespace qvh {

// A failure that ends the thread it happens on (or the whole process, inside
// the callbacks that the service manager calls).
class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A mutex over a value that remembers whether a thread left it by an
// exception while holding it. Once poisoned it stays poisoned and every later
// lock() throws Panic with the configured message.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (!owner_) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
      owner_->mutex_.unlock();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner) : owner_(&owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    int exceptions_;
  };

  template <class... Args>
  explicit PoisonMutex(std::string poisoned_message, Args&&... args)
      : message_(std::move(poisoned_message)), value_(std::forward<Args>(args)...) {}

  Guard lock() {
    mutex_.lock();
    if (poisoned_) {
      mutex_.unlock();
      throw Panic(message_);
    }
    return Guard(*this);
  }

  bool is_poisoned() {
    std::lock_guard<std::mutex> l(mutex_);
    return poisoned_;
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::string message_;
  T value_;
};

}  // namespace qvh
