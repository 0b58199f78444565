// Errors are values: every fallible operation returns a Result carrying either
// its value or the human-readable text that callers hand on unchanged.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvpn {

// The failure side of a Result: only a message, the system has no error codes.
struct Err {
  std::string message;
  explicit Err(std::string m) : message(std::move(m)) {}
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Err e) : v_(std::in_place_index<1>, std::move(e.message)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const std::string& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, std::string> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : ok_(false), error_(std::move(e.message)) {}  // NOLINT
  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { assert(!ok_); return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace qvpn
