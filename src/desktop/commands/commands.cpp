/*
 * Routes each of the program's commands by its exact name. Engine reads and VPN operations run as
 * coroutines spawned on the runtime, and each one resolves or rejects the Responder it was given.
 * The two file commands run inline before dispatch returns. Any other name goes to the secret
 * commands, and their result decides whether the call was taken.
 */
#include "desktop/commands/commands.hpp"

#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>

#include "blocks/appimage.hpp"
#include "desktop/commands/command_args.hpp"
#include "desktop/secrets/secrets.hpp"
#include "engine/connect.hpp"
#include "engine/killswitch_setting.hpp"
#include "engine/profile.hpp"
#include "engine/status.hpp"
#include "engine/system_ops.hpp"
#include "platform/runtime.hpp"
#include "platform/utf8.hpp"

namespace qvpn::desktop {

using engine::EnginePtr;
using engine::VpnInner;
using engine::VpnStatus;
using nlohmann::json;

namespace {

asio::awaitable<void> cmd_vpn_status(EnginePtr e, Responder r) {
  // The status is read inside state().with and only the copied value is used after it.
  auto s = e->state().with([](VpnInner& v) { return v.current_status; });
  r.resolve(std::string(engine::status_text(s)));
  co_return;
}

asio::awaitable<void> cmd_kill_switch_enabled(EnginePtr e, Responder r) {
  bool on = e->state().with([](VpnInner& v) { return v.kill_switch_enabled; });
  r.resolve(on);
  co_return;
}

asio::awaitable<void> cmd_vpn_connect(EnginePtr e, json args, Responder r) {
  static constexpr std::string_view kCmd = "vpn_connect";
  // The arguments are read in order: configPath, username, then password. Only the first missing
  // or non-string one is reported.
  auto source = arg_string(args, "configPath", kCmd);
  if (!source) co_return r.reject(source.error());
  auto user = arg_string(args, "username", kCmd);
  if (!user) co_return r.reject(user.error());
  auto pass = arg_string(args, "password", kCmd);
  if (!pass) co_return r.reject(pass.error());
  Status st = co_await engine::vpn_connect_inner(e, std::move(source).value(),
                                                 std::move(user).value(), std::move(pass).value());
  if (!st) co_return r.reject(st.error());
  r.resolve(nullptr);
}

asio::awaitable<void> cmd_vpn_disconnect(EnginePtr e, Responder r) {
  co_await engine::vpn_disconnect(std::move(e));
  r.resolve(nullptr);
}

asio::awaitable<void> cmd_prefetch(EnginePtr e, json args, Responder r) {
  auto raw = arg_string(args, "configPath", "vpn_prefetch_config");
  if (!raw) co_return r.reject(raw.error());
  // The path is trimmed, so "  " becomes empty and gets kPrefetchNeedsPath. A missing key gets
  // arg_string's own text instead.
  std::string source(trim_unicode_ws(raw.value()));
  if (source.empty()) co_return r.reject(std::string(kPrefetchNeedsPath));
  // Prefetch is refused while the kill switch is on and the status is anything but Connected.
  bool blocked = e->state().with([](VpnInner& v) {
    return v.kill_switch_enabled && v.current_status != VpnStatus::Connected;
  });
  if (blocked) co_return r.reject(std::string(kPrefetchBlocked));
  auto path = co_await engine::prepare_and_cache_config(e, source);
  if (!path) co_return r.reject(path.error());
  const std::string& text = path.value();
  engine::emit_log(*e, "[ui] Prefetched config => " + text);
  r.resolve(text);
}

asio::awaitable<void> cmd_set_kill_switch(EnginePtr e, json args, Responder r) {
  auto parsed = arg_kill_switch(args, "vpn_set_kill_switch");
  if (!parsed) co_return r.reject(parsed.error());
  KillSwitchArgs ks = std::move(parsed).value();
  // Turning it off never looks at the path.
  std::optional<std::string> path;
  // When disabling, any path that was given is dropped before it reaches the engine.
  if (ks.enabled) path = std::move(ks.config_path);
  Status st = co_await engine::set_kill_switch(e, ks.enabled, std::move(path));
  if (!st) co_return r.reject(st.error());
  r.resolve(nullptr);
}

asio::awaitable<void> cmd_windows_setup(Responder r) {
  // The answer is the default record: supported is false, the three checks are true, and it
  // carries the fixed message.
  r.resolve(to_json(WindowsSetupStatus{}));
  co_return;
}

// The two synchronous commands answer before the handler returns. Their file
// work is short apart from the AppImage copy, and the library refuses
// anything but a regular file, so a FIFO cannot hold the window up.
void cmd_install_appimage(CommandCall& call) {
  auto path = arg_string(call.args, "appimagePath", "install_appimage_linux");
  if (!path) return call.responder.reject(path.error());
  auto r = addons::install_appimage_linux(path.value(), addons::Env::from_process());
  if (r) call.responder.resolve(nullptr); else call.responder.reject(r.error());
}

void cmd_chmod_exec(CommandCall& call) {
  auto path = arg_string(call.args, "path", "chmod_exec");
  if (!path) return call.responder.reject(path.error());
  Status st = addons::chmod_exec(path.value());
  if (st) call.responder.resolve(nullptr); else call.responder.reject(st.error());
}

}  // namespace

bool dispatch_command(const CommandEnv& env, CommandCall& call) {
  const std::string& n = call.name;
  Runtime& rt = *env.runtime;
  EnginePtr e = env.engine;
  // Each branch that spawns a task moves the Responder out exactly once. The inline branches use
  // call.responder directly, so take must not run before them.
  auto take = [&] { return std::move(call.responder); };
  if (n == "vpn_status") {
    rt.spawn(cmd_vpn_status(e, take()));
  } else if (n == "vpn_kill_switch_enabled") {
    rt.spawn(cmd_kill_switch_enabled(e, take()));
  } else if (n == "vpn_connect") {
    rt.spawn(cmd_vpn_connect(e, std::move(call.args), take()));
  } else if (n == "vpn_disconnect") {
    rt.spawn(cmd_vpn_disconnect(e, take()));
  } else if (n == "vpn_prefetch_config") {
    rt.spawn(cmd_prefetch(e, std::move(call.args), take()));
  } else if (n == "vpn_set_kill_switch") {
    rt.spawn(cmd_set_kill_switch(e, std::move(call.args), take()));
  } else if (n == "windows_setup_status" || n == "windows_setup_start") {
    // Nothing to set up on this platform: both answer the same fixed record.
    rt.spawn(cmd_windows_setup(take()));
  } else if (n == "install_appimage_linux") {
    cmd_install_appimage(call);
  } else if (n == "chmod_exec") {
    cmd_chmod_exec(call);
  } else {
    // An unknown name reaches this point, and the secret dispatcher's answer says whether the call
    // was handled.
    return dispatch_secret_command(desktop_secret_store(), call);
  }
  return true;
}

}  // namespace qvpn::desktop
