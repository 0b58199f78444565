// Owning references to GObjects and GLib allocations (RAII).
#pragma once

#include <glib-object.h>

#include <utility>

namespace qvpn::desktop {

template <class T>
class GRef {
 public:
  GRef() = default;
  // Takes over a reference the caller owns (a "transfer full" return value).
  static GRef adopt(T* p) { GRef r; r.p_ = p; return r; }
  // Adds a reference of its own.
  static GRef retain(T* p) {
    GRef r;
    r.p_ = p ? static_cast<T*>(g_object_ref(p)) : nullptr;
    return r;
  }
  GRef(const GRef& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  GRef(GRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  GRef& operator=(GRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~GRef() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A g_malloc'ed string.
class GStr {
 public:
  explicit GStr(char* s = nullptr) : s_(s) {}
  GStr(const GStr&) = delete;
  GStr& operator=(const GStr&) = delete;
  GStr(GStr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ~GStr() { g_free(s_); }
  const char* get() const { return s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  char* s_;
};

}  // namespace qvpn::desktop
