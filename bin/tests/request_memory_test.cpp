// How much memory one request costs the service, from the first byte read
// to the connection's close: the line, the reader and the reply together.
// Every allocation of this test program goes through a counting operator
// new, so the peak that serving one connection reaches above what was
// allocated before it is measured exactly. Within the line cap, a request
// must stay within a small multiple of its own length, whatever it holds:
// 64 connections may be served at once.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces.hpp"
#include "service.hpp"

namespace {

std::atomic<std::size_t> g_current{0};
std::atomic<std::size_t> g_peak{0};

void* counted(void* p) {
  if (!p) throw std::bad_alloc();
  const std::size_t now = g_current.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  g_current.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new[](std::size_t n) { return counted(std::malloc(n ? n : 1)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return counted(std::aligned_alloc(static_cast<std::size_t>(a), (n + static_cast<std::size_t>(a) - 1) /
                                                                     static_cast<std::size_t>(a) *
                                                                     static_cast<std::size_t>(a)));
}
void* operator new[](std::size_t n, std::align_val_t a) { return operator new(n, a); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return operator new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return operator new(n, std::nothrow); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace qvh {
namespace {

constexpr std::size_t kLine = 1024 * 1024;  // the service's request line cap

// The request's bytes, then the end of the stream; the start of the reply is
// kept in a fixed buffer. Nothing here allocates once it is made, so what the
// counter sees is the service's own.
struct Wire {
  std::string_view request;
  std::size_t read = 0;
  char reply[80] = {};
  std::size_t reply_size = 0;
};

class WireConnection : public Connection {
 public:
  explicit WireConnection(Wire& wire) : wire_(wire) {}
  std::optional<std::string> set_blocking() override { return std::nullopt; }
  std::unique_ptr<Connection> duplicate(std::string&) override { return std::make_unique<WireConnection>(wire_); }
  IoResult receive(char* buffer, std::size_t size, std::chrono::milliseconds) override {
    IoResult r;
    r.bytes = std::min(size, wire_.request.size() - wire_.read);
    std::memcpy(buffer, wire_.request.data() + wire_.read, r.bytes);
    wire_.read += r.bytes;
    return r;
  }
  IoResult send(const char* data, std::size_t size, std::chrono::milliseconds) override {
    const std::size_t keep = std::min(size, sizeof wire_.reply - 1 - wire_.reply_size);
    std::memcpy(wire_.reply + wire_.reply_size, data, keep);
    wire_.reply_size += keep;
    IoResult r;
    r.bytes = size;
    return r;
  }
  void shutdown_send() override {}
  ClientLookup identify_client(const AdmitClient& admit) override;

 private:
  Wire& wire_;
};

// A client whose files are never reached: no program is configured.
class NoClient : public Client {
 public:
  const std::string& key() const override { return key_; }
  FileRead read(const std::string&, std::size_t) override { return {{}, false, "refused", {}}; }
  OutputOpen open_output(const std::string&) override { return {nullptr, "refused", {}}; }

 private:
  std::string key_ = "client";
};

ClientLookup WireConnection::identify_client(const AdmitClient&) { return {std::make_unique<NoClient>(), {}}; }

// No OpenVPN is started: a connect is answered with a start failure.
class RefusingProcesses : public ProcessControl {
 public:
  StartResult start(const std::string&, const std::vector<std::string>&, const OutputFile*) override {
    StartResult r;
    r.error = "refused";
    return r;
  }
  void kill_tree(std::uint32_t) override {}
};

// With no program configured, a connect is refused before any file is looked at.
class NoFiles : public ConnectFiles {
 public:
  std::optional<std::string> refusal(FileUse, const std::string&) override { return "refused"; }
  CopyResult write_copy(FileUse, std::string_view) override { return {nullptr, "refused"}; }
  std::optional<std::string> prepare() override { return std::nullopt; }
};

// Bytes above the level before the call, at the highest point of the call.
std::size_t peak_of_serving(const std::string& text, std::string& outcome) {
  RefusingProcesses processes;
  NoFiles files;
  auto state = std::make_shared<HelperState>(processes, files, std::nullopt);
  Wire wire;
  wire.request = text;
  auto connection = std::make_unique<WireConnection>(wire);
  const std::size_t before = g_current.load();
  g_peak.store(before);
  serve_connection(std::move(connection), state);
  const std::size_t peak = g_peak.load() - before;
  outcome.assign(wire.reply, wire.reply_size);
  if (!outcome.empty() && outcome.back() == '\n') outcome.pop_back();
  return peak;
}

// `head`, then `unit` repeated while it fits in the cap with `tail`, then `tail`.
std::string fill(const std::string& head, const std::string& unit, const std::string& tail) {
  std::string s = head;
  while (s.size() + unit.size() + tail.size() <= kLine) s += unit;
  if (!s.empty() && s.back() == ',' && tail.size() && (tail[0] == ']' || tail[0] == '}')) s.pop_back();
  return s + tail;
}

TEST(RequestMemory, AtMostAFewTimesTheLineWhateverItHolds) {
  const std::string nest = std::string(100, '[') + std::string(100, ']') + ",";
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"status with a long array", fill(R"({"cmd":"status","x":[)", "0,", "]}")},
      {"status with many members", fill(R"({"cmd":"status")", R"(,"a":0)", "}")},
      {"status with many objects", fill(R"({"cmd":"status","x":[)", "{},", "]}")},
      {"status with nested arrays", fill(R"({"cmd":"status","x":[)", nest, "]}")},
      {"status array, many elements", fill(R"(["status",)", "[],", "]")},
      {"connect array, many elements", fill(R"(["connect","o","c","a","l",)", "0,", "]")},
      {"connect, command last", fill(R"({"openvpn":"o","config":"c","auth":"a","log":"l")", R"(,"x":[0])", R"(,"cmd":"connect"})")},
      {"connect, repeated field", fill(R"({"cmd":"connect","openvpn":"o")", R"(,"openvpn":[0,0])", "}")},
      {"connect, long strings", fill(R"({"cmd":"connect","openvpn":")", "a", R"(","config":"c","auth":"a","log":"l"})")},
      {"unknown command", fill(R"({"cmd":")", "\\u0001", R"("})")},
      {"request that is a string", fill(R"(")", "\\u0001", R"(")")},
      {"string request, raw characters", fill(R"(")", "\xC2\x85", R"(")")},
  };
  for (const auto& [name, text] : requests) {
    std::string outcome;
    const std::size_t peak = peak_of_serving(text + "\n", outcome);
    // Printed so that a run shows the figures, not only whether they fit.
    std::printf("%-32s %8zu bytes of request, peak %9zu bytes (%s)\n", name.c_str(), text.size(), peak,
                outcome.c_str());
    EXPECT_LE(peak, 8 * text.size() + 64 * 1024) << name << ": " << outcome;
  }
}

}  // namespace
}  // namespace qvh
