// Shared pieces of the kill-switch and network-path tests: temporary trees,
// fixture scripts, a recording sink and a way to run a coroutine to its end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/event_sink.hpp"
#include "platform/runtime.hpp"

namespace netks {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/netks-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline void write_script(const std::string& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

template <class T>
T run_sync(qvpn::Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

class RecordingSink final : public qvpn::engine::EventSink {
 public:
  void emit(std::string_view event, std::string_view text) override {
    std::lock_guard<std::mutex> g(m_);
    events_.emplace_back(std::string(event), std::string(text));
  }
  void update_tray_ui(qvpn::engine::VpnStatus) override {}

  std::vector<std::string> logs() {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::string> out;
    for (auto& [ev, text] : events_)
      if (ev == qvpn::engine::kEventVpnLog) out.push_back(text);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> g(m_);
    return events_.size();
  }

 private:
  std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Quotes a value for a /bin/sh script.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace netks
