// The desktop program as the window tests drive it: the same start-up, shell,
// engine, real OpenVPN and embedded page as quelmar-vpn-desktop, with WebKit's
// automation allowed so that a WebDriver session sends the window real input.
// Never installed, never the product.
//
//   quelmar-vpn-desktop-e2e --probe IPV4:PORT [--killswitch-helper PATH]
//
// --probe: the internet probe's endpoint of the test's world (the program's
// own is compiled in). --killswitch-helper: the privileged helper's stand-in.
// Every engine event the page gets is also written to standard error as one
// line, "event <name> <JSON text>", for the scenarios to read what the engine
// did.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/startup/app.hpp"
#include "desktop/startup/program_engine.hpp"
#include "../../support/probe_endpoint.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "quelmar-vpn-desktop-e2e: %s\n"
                       "usage: quelmar-vpn-desktop-e2e --probe IPV4:PORT [--killswitch-helper PATH]\n",
               why.c_str());
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  qvpn::engine::EngineConfig cfg = qvpn::desktop::program_engine_config(ec ? std::filesystem::path() : exe);
  bool probe_given = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) usage("missing value of " + std::string(arg));
    std::string value = argv[++i];
    if (arg == "--probe") {
      auto probe = parse_probe_endpoint(value);
      if (!probe) usage("--probe needs IPV4:PORT, a port 1-65535");
      cfg.probe_host = probe->host;
      cfg.probe_port = probe->port;
      probe_given = true;
    } else if (arg == "--killswitch-helper") {
      cfg.helper_path = value;
    } else {
      usage("unknown argument " + std::string(arg));
    }
  }
  // Without it the program would probe the product's real endpoint.
  if (!probe_given) usage("--probe is required");

  qvpn::desktop::DesktopOptions opts;
  opts.engine_config = cfg;
  opts.event_tap = [](std::string_view event, std::string_view text) {
    using nlohmann::json;
    // One call a line: stdio keeps lines from different threads whole.
    std::string line = "event " + std::string(event) + " " +
                       json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::fputs(line.c_str(), stderr);
  };
  opts.shell.automation = true;
  return qvpn::desktop::run_desktop(std::move(opts));
}
