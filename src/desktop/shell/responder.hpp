// The one answer of one command call. Move-only; answering twice is ignored,
// and a responder dropped without an answer rejects the call, so a page's
// promise never stays pending because a body forgot to answer.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <utility>

namespace qvpn::desktop {

struct Answer {
  bool ok = true;
  nlohmann::ordered_json value;  // when ok (keys keep their order)
  std::string error;     // when not ok: the plain text the page's promise rejects with
};

class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  Responder(Responder&& o) noexcept : sink_(std::exchange(o.sink_, nullptr)) {}
  Responder& operator=(Responder&& o) noexcept {
    if (this != &o) {
      drop();
      sink_ = std::exchange(o.sink_, nullptr);
    }
    return *this;
  }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder() { drop(); }

  void resolve(nlohmann::ordered_json value) { send(Answer{true, std::move(value), {}}); }
  void reject(std::string error) { send(Answer{false, nullptr, std::move(error)}); }
  bool pending() const { return static_cast<bool>(sink_); }

 private:
  void send(Answer a) {
    if (!sink_) return;
    auto s = std::exchange(sink_, nullptr);
    s(std::move(a));
  }
  void drop() {
    if (sink_) reject("the command ended without an answer");
  }
  Sink sink_;
};

}  // namespace qvpn::desktop
