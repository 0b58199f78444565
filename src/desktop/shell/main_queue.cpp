#include "desktop/shell/main_queue.hpp"

#include <utility>

namespace qvpn::desktop {

MainQueue::MainQueue(GMainContext* ctx) : ctx_(ctx ? g_main_context_ref(ctx) : nullptr) {}

MainQueue::~MainQueue() {
  std::lock_guard<std::mutex> g(mutex_);
  if (source_) {
    g_source_destroy(source_);
    g_source_unref(source_);
  }
  if (ctx_) g_main_context_unref(ctx_);
}

void MainQueue::post(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(mutex_);
  items_.push_back(std::move(fn));
  if (source_) return;
  source_ = g_idle_source_new();
  // Above redraw priority: a busy page must not starve the replies.
  g_source_set_priority(source_, G_PRIORITY_DEFAULT);
  g_source_set_callback(source_, &MainQueue::on_idle, this, nullptr);
  g_source_attach(source_, ctx_);
}

gboolean MainQueue::on_idle(gpointer self) {
  static_cast<MainQueue*>(self)->drain();
  return G_SOURCE_REMOVE;
}

void MainQueue::drain() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard<std::mutex> g(mutex_);
    batch.swap(items_);
    if (source_) {
      // The source removes itself when this callback returns; drop our ref.
      g_source_unref(source_);
      source_ = nullptr;
    }
  }
  for (auto& fn : batch) {
    if (fn) fn();
  }
  if (after_batch_) after_batch_();
}

}  // namespace qvpn::desktop
