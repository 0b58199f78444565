// A command-line front end for the engine, used by the end-to-end test and the
// demonstration in place of the desktop program.
//
// Every event the engine sends becomes one line on standard output:
//   vpn-status "<text>"      vpn-log "<line>"       (the payload as a JSON string)
// The harness's own lines begin with "cli ". Commands are read from standard
// input, one per line:
//   connect <profile-or-url> <username> <password...>   (the password is the rest of the line)
//   disconnect
//   status
//   wait <status-text> <ms>   waits for a vpn-status event with that text that
//                             arrived after the last connect or disconnect began
//   sleep <ms>
//   quit                      (also at the end of input)
// The password is taken from the command line of the harness's input but never printed.
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/connect.hpp"
#include "engine/engine.hpp"
#include "engine/engine_config.hpp"
#include "engine/event_sink.hpp"
#include "engine/status.hpp"
#include "engine/watcher.hpp"
#include "platform/runtime.hpp"
#include "../support/probe_endpoint.hpp"

namespace {

using qvpn::engine::EnginePtr;

// One line at a time on standard output, flushed at once so that a reader
// sees every event as it happens.
class Printer {
 public:
  void line(std::string_view text) {
    std::lock_guard<std::mutex> g(m_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex m_;
};

Printer g_out;

void cli_line(std::string_view text) { g_out.line("cli " + std::string(text)); }

std::string json_string(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false,
                                             nlohmann::json::error_handler_t::replace);
}

// Prints every event and keeps the status events so that `wait` can look for one.
class PrintingSink final : public qvpn::engine::EventSink {
 public:
  void emit(std::string_view event, std::string_view text) override {
    g_out.line(std::string(event) + " " + json_string(text));
    if (event == qvpn::engine::kEventVpnStatus) {
      std::lock_guard<std::mutex> g(m_);
      statuses_.emplace_back(text);
      cv_.notify_all();
    }
  }
  void update_tray_ui(qvpn::engine::VpnStatus) override {}

  // Index of the next status event; a later wait looks only from here on.
  std::size_t mark() {
    std::lock_guard<std::mutex> g(m_);
    return statuses_.size();
  }

  bool wait_for(const std::string& text, std::size_t from, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, limit, [&] {
      for (std::size_t i = from; i < statuses_.size(); ++i) {
        if (statuses_[i] == text) return true;
      }
      return false;
    });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> statuses_;
};

asio::awaitable<void> disconnect(EnginePtr e) {
  e->state().with([](qvpn::engine::VpnInner& s) {
    s.connection_wanted = false;
    s.user_intent++;
  });
  co_await qvpn::engine::stop_current_session(e);
}

bool session_running(const EnginePtr& e) {
  return e->state().with(
      [](qvpn::engine::VpnInner& s) { return s.current_session.has_value(); });
}

void run_disconnect(qvpn::Runtime& rt, const EnginePtr& e) {
  auto fut = asio::co_spawn(rt.executor(), disconnect(e), asio::use_future);
  try {
    fut.get();
    cli_line("disconnect-result ok");
  } catch (const std::exception& ex) {
    cli_line(std::string("disconnect-result exception ") + json_string(ex.what()));
  }
}

void usage() {
  std::fprintf(stderr,
               "usage: qvpn-engine-cli [--openvpn PATH] [--probe IPV4:PORT] "
               "[--connect-timeout-ms N] [--watcher]\n"
               "commands on stdin: connect <profile-or-url> <user> <password...> | disconnect |"
               " status | wait <status> <ms> | sleep <ms> | quit\n");
}

bool parse_u64(const std::string& s, std::uint64_t& out) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qvpn::engine::EngineConfig cfg;
  bool watcher = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--openvpn") {
      cfg.openvpn_system_path = next();
    } else if (a == "--probe") {
      auto probe = parse_probe_endpoint(next());
      if (!probe) {
        usage();
        return 2;
      }
      cfg.probe_host = probe->host;
      cfg.probe_port = probe->port;
    } else if (a == "--connect-timeout-ms") {
      std::uint64_t v = 0;
      if (!parse_u64(next(), v)) {
        usage();
        return 2;
      }
      cfg.connect_timeout_ms = v;
    } else if (a == "--watcher") {
      // The network-health watcher, as the desktop program starts it.
      watcher = true;
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }

  // The sink outlives the runtime: tasks still pending when the pool shuts down
  // may hold the engine, which points at the sink.
  PrintingSink sink;
  qvpn::Runtime rt;
  qvpn::engine::EngineParts parts;
  parts.runtime = &rt;
  parts.sink = &sink;
  parts.config = cfg;
  EnginePtr e = qvpn::engine::Engine::create(std::move(parts));
  if (watcher) qvpn::engine::spawn_network_health_watcher(e);
  std::size_t mark = sink.mark();
  cli_line("ready");

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd.empty() || cmd[0] == '#') continue;

    if (cmd == "connect") {
      std::string source, user, password;
      in >> source >> user;
      std::getline(in >> std::ws, password);
      if (source.empty() || user.empty()) {
        cli_line("connect-result usage");
        continue;
      }
      cli_line("> connect " + source + " " + user);
      mark = sink.mark();
      auto fut = asio::co_spawn(
          rt.executor(),
          qvpn::engine::vpn_connect_inner(e, source, user, std::move(password)),
          asio::use_future);
      try {
        qvpn::Status st = fut.get();
        cli_line(st.ok() ? std::string("connect-result ok")
                         : "connect-result error " + json_string(st.error()));
      } catch (const std::exception& ex) {
        cli_line(std::string("connect-result exception ") + json_string(ex.what()));
      }
    } else if (cmd == "disconnect") {
      cli_line("> disconnect");
      mark = sink.mark();
      run_disconnect(rt, e);
    } else if (cmd == "status") {
      auto [status, sid] = e->state().with([](qvpn::engine::VpnInner& s) {
        return std::make_pair(s.current_status,
                              s.current_session ? s.current_session->sid : 0);
      });
      cli_line("status " + json_string(qvpn::engine::status_text(status)) +
               " session=" + std::to_string(sid));
    } else if (cmd == "wait") {
      std::string text, ms_text;
      in >> text >> ms_text;
      std::uint64_t ms = 0;
      if (text.empty() || !parse_u64(ms_text, ms)) {
        cli_line("wait-result usage");
        continue;
      }
      bool ok = sink.wait_for(text, mark, std::chrono::milliseconds(ms));
      cli_line(std::string("wait-result ") + (ok ? "ok " : "timeout ") + json_string(text));
    } else if (cmd == "sleep") {
      std::string ms_text;
      in >> ms_text;
      std::uint64_t ms = 0;
      if (!parse_u64(ms_text, ms)) {
        cli_line("sleep-result usage");
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      cli_line("slept " + ms_text);
    } else if (cmd == "quit") {
      break;
    } else {
      cli_line("unknown-command " + json_string(cmd));
    }
  }

  // Leave no OpenVPN behind: a session still running is stopped like a user's disconnect.
  if (session_running(e)) run_disconnect(rt, e);
  cli_line("bye");
  rt.stop();
  rt.join();
  return 0;
}
