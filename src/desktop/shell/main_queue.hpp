// The one first-in-first-out queue from every other thread to the GTK main
// thread. Replies, events and tray refreshes all pass through it, so they
// reach the page in the order in which they were posted, and posting never
// waits for the main thread.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace qvpn::desktop {

class MainQueue {
 public:
  // ctx: the main context to drain on (null: the default one).
  explicit MainQueue(GMainContext* ctx = nullptr);
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // Any thread. Runs fn on the main thread, after everything posted before it.
  void post(std::function<void()> fn);

  // Called on the main thread after each drained batch (e.g. to flush the
  // events collected by the batch to the page in one script call).
  void set_after_batch(std::function<void()> fn) { after_batch_ = std::move(fn); }

  // Main thread: runs everything queued so far. Normally called by the idle source.
  void drain();

 private:
  static gboolean on_idle(gpointer self);

  GMainContext* ctx_;
  std::mutex mutex_;
  std::deque<std::function<void()>> items_;
  GSource* source_ = nullptr;  // attached while items wait
  std::function<void()> after_batch_;
};

}  // namespace qvpn::desktop
