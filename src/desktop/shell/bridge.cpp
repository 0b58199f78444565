#include "desktop/shell/shell.hpp"

#include <cerrno>
#include <memory>
#include <utility>

#include "blocks/random_hex.hpp"
#include "desktop/shell/app_info.hpp"
#include "desktop/shell/gobject_ref.hpp"
#include "desktop/shell/grant.hpp"
#include "desktop/shell/shell_text.hpp"

namespace qvpn::desktop {

using nlohmann::json;
using nlohmann::ordered_json;
using shell_detail::dump_for_page;

namespace {

// A reply that the page waits for. Its references are released on the main
// thread only, whichever thread drops the last copy.
struct NativeReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  MainQueue* queue;
  ~NativeReply() {
    auto* r = reply;
    auto* c = js;
    queue->post([r, c] {
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
};

}  // namespace

std::string new_frame_token() {
  auto token = addons::random_hex(16);
  // Without the kernel's random bytes no call could be told from a frame's.
  if (!token) g_error("cannot read random bytes for the bridge: %s", g_strerror(errno));
  return *token;
}

std::string main_frame_script(std::string_view token) {
  // The token lives in this closure only: no frame's script can read it. A
  // script of the page may wrap the handler's postMessage again (test pages
  // do); its calls still pass through this one. The handler's script object
  // is held by the window: one nobody holds is collected and made anew
  // without the replacement.
  return "(() => {\n"
         "  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers." +
         std::string(kBridgeHandler) +
         ";\n"
         "  if (!h || window !== window.top || location.protocol !== \"" + std::string(kAppScheme) +
         ":\" || location.host !== \"" + std::string(kAppHost) + "\") return;\n"
         "  const post = h.postMessage.bind(h);\n"
         "  const frame = \"" + std::string(token) +
         "\";\n"
         "  Object.defineProperty(h, \"postMessage\", {\n"
         "    value: (m) => post(m !== null && typeof m === \"object\" ? { ...m, frame } : m),\n"
         "    writable: true, configurable: false, enumerable: false });\n"
         "  Object.defineProperty(window, Symbol(), { value: h });\n"
         "})();\n";
}


// ---- the bridge ----

Responder Shell::bridge_responder(WebKitScriptMessageReply* reply, JSCContext* js) {
  std::shared_ptr<NativeReply> native(new NativeReply{
      webkit_script_message_reply_ref(reply), GRef<JSCContext>::retain(js).release(), &queue_});
  return Responder([this, native](Answer a) {
    ordered_json env = a.ok ? ordered_json{{"ok", true}, {"value", std::move(a.value)}}
                            : ordered_json{{"ok", false}, {"error", std::move(a.error)}};
    queue_.post([this, native, text = dump_for_page(env)] {
      // Events posted before this answer reach the page before it.
      flush_events();
      GRef<JSCValue> v = GRef<JSCValue>::adopt(jsc_value_new_string(native->js, text.c_str()));
      webkit_script_message_reply_return_value(native->reply, v.get());
    });
  });
}

gboolean Shell::on_script_message(WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer win) {
  auto* w = static_cast<Window*>(win);
  Shell* self = w->shell_;
  Responder r = self->bridge_responder(reply, jsc_value_get_context(value));
  GStr text(jsc_value_to_json(value, 0));
  json msg = text ? json::parse(text.get(), nullptr, false) : json();
  if (!msg.is_object() || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    r.reject("malformed command call");
    return TRUE;
  }
  json args = msg.value("args", json::object());
  if (!args.is_object()) args = json::object();
  auto frame = msg.find("frame");
  const bool main_frame = frame != msg.end() && frame->is_string() && *frame == self->frame_token_;
  self->handle_call(*w, msg["cmd"].get<std::string>(), std::move(args), std::move(r), main_frame);
  return TRUE;
}

void Shell::handle_call(Window& w, std::string name, json args, Responder r, bool main_frame) {
  ++calls_;
  // A frame inside the page (a srcdoc or sandboxed one, or one of another
  // origin) is not the page: it calls nothing, not even the program's own
  // commands, which need no grant.
  const bool own = main_frame && w.page_is_own();
  // The main window's own page learns that a name does not exist; everyone
  // else only that it may not call it.
  if (own && w.label_ == kMainWindowLabel && !command_known(ctx_.grant, name)) {
    r.reject(unknown_command_text(name));
    return;
  }
  if (!command_permitted(ctx_.grant, name, w.label_, own)) {
    r.reject(refusal_text(name, w.label_, own));
    return;
  }
  CommandCall call{std::move(name), std::move(args), w.label_, std::move(r)};
  if (handle_builtin(w, call)) return;
  for (auto& h : handlers_) {
    if (h(call)) return;
  }
  call.responder.reject(unknown_command_text(call.name));
}

bool Shell::handle_builtin(Window& w, CommandCall& call) {
  if (answer_app_family(ctx_, call)) return true;
  if (call.name == "resources.close") {
    answer_resources_close(resources_, call);
    return true;
  }
  if (call.name == "event.listen") {
    auto ev = call.args.find("event");
    if (ev == call.args.end() || !ev->is_string()) {
      call.responder.reject("invalid args `event` for command `event.listen`: missing or not a string");
      return true;
    }
    const std::uint64_t id = next_listener_++;
    w.listeners_.emplace(ev->get<std::string>(), id);
    call.responder.resolve(id);
    return true;
  }
  if (call.name == "event.unlisten") {
    auto ev = call.args.find("event");
    auto id = call.args.find("id");
    if (ev != call.args.end() && ev->is_string() && id != call.args.end() &&
        id->is_number_unsigned()) {
      auto range = w.listeners_.equal_range(ev->get<std::string>());
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == id->get<std::uint64_t>()) {
          w.listeners_.erase(it);
          break;
        }
      }
    }
    call.responder.resolve(nullptr);
    return true;
  }
  return false;
}

}  // namespace qvpn::desktop
