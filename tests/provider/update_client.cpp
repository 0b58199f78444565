// The program's updater against the world's update host, without the window:
// the updater add-on and the process add-on's restart, set up the way a
// demonstration build sets them (the world's endpoint, its update key and
// its CA), driven the way the update sheet drives them.
//
//   update_client check ENDPOINT PUBLIC_FILE CA_FILE
//       prints the check's answer
//   update_client install ENDPOINT PUBLIC_FILE CA_FILE [ARG...]
//       check, download-and-install over the AppImage it runs from
//       ($APPIMAGE, with $APPDIR the folder of this client), then the restart with
//       ARG... as the program's arguments; prints each step's answer
// Each answer is one line, "ok JSON" or "err TEXT". Exits 0 when every step
// succeeded.
#include <sys/wait.h>

#include <iostream>
#include <string>
#include <vector>

#include "../desktop/addons_support.hpp"
#include "../support/files.hpp"
#include "desktop/addons/process_addon.hpp"
#include "desktop/addons/updater_addon.hpp"
#include "desktop/shell/app_config.hpp"
#include "platform/runtime.hpp"

namespace {

using nlohmann::json;
using namespace qvpn;
using namespace qvpn::desktop;

// One call to the add-on, answered as "ok JSON" or "err TEXT".
std::string call(UpdaterAddon& addon, const std::string& op, json args, bool& ok) {
  auto rec = std::make_shared<test::Recorded>();
  CommandCall c = test::make_call("updater." + op, std::move(args), rec);
  addon.handle(op, c);
  auto answer = test::wait_answer(rec, std::chrono::seconds(60));
  if (!answer) {
    ok = false;
    return "err no answer";
  }
  ok = ok && answer->ok;
  return (answer->ok ? "ok " : "err ") + test::text_of(*answer);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 4 || (args[0] != "check" && args[0] != "install")) {
    std::cerr << "usage: update_client check|install ENDPOINT PUBLIC_FILE CA_FILE [ARG...]\n";
    return 2;
  }
  UpdaterSettings s = default_updater_settings();
  s.endpoints = {args[1]};
  s.pubkey = qvpn::testing::read_file(args[2]);
  s.release_build = false;
  // A demonstration build compiles the world's CA in; here it is added to
  // the compiled-in roots, which is what the updater's requests then trust.
  s.manifest_http.extra_ca_pem = qvpn::testing::read_file(args[3]);
  s.download_http.extra_ca_pem = s.manifest_http.extra_ca_pem;
  // The running version is the program's own, from its configuration, as
  // the shell hands it to the add-on.
  auto ctx = create_app_context();
  if (!ctx) {
    std::cerr << ctx.error() << "\n";
    return 2;
  }
  s = updater_settings_for(*ctx, std::move(s));

  Runtime rt(2, 2);
  ResourceTable resources;
  UpdaterAddon addon(&rt, resources, s);
  bool ok = true;
  std::string offer = call(addon, "check", json::object(), ok);
  std::cout << offer << std::endl;
  if (args[0] == "check" || !ok) return ok ? 0 : 1;
  auto offered = json::parse(offer.substr(3));
  if (!offered.is_object()) {
    std::cout << "err no update offered" << std::endl;
    return 1;
  }
  std::cout << call(addon, "download_and_install", json{{"rid", offered["rid"]}}, ok) << std::endl;
  if (!ok) return 1;

  // What the page asks for next: the restart, through the installed file.
  std::vector<std::string> command_line{"quelmar-vpn-desktop"};
  command_line.insert(command_line.end(), args.begin() + 4, args.end());
  auto pid = spawn_detached(restart_plan(addons::this_program_file(), command_line));
  if (!pid) {
    std::cout << "err " << pid.error() << std::endl;
    return 1;
  }
  int status = 0;
  ::waitpid(pid.value(), &status, 0);
  bool ran = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::cout << (ran ? "ok restarted" : "err the restarted program failed") << std::endl;
  return ran ? 0 : 1;
}
