#include "testhost_support.hpp"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>

extern const unsigned char qvpn_page_self_test_js[];
extern const std::size_t qvpn_page_self_test_js_size;

namespace qvpn::testhost {

using nlohmann::json;

void add_self_test(desktop::ShellOptions& shell) {
  shell.page_scripts.emplace_back(reinterpret_cast<const char*>(qvpn_page_self_test_js),
                                  qvpn_page_self_test_js_size);
}

std::vector<Check>& checks() {
  static std::vector<Check> all;
  return all;
}

void check(const std::string& name, bool ok, const std::string& detail) {
  checks().push_back({name, ok, detail});
}

void run_js(WebKitWebView* view, const std::string& body, std::function<void(json)> then) {
  auto* cb = new std::function<void(json)>(std::move(then));
  std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        std::unique_ptr<std::function<void(json)>> f(static_cast<std::function<void(json)>*>(p));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src),
                                                                           res, &err);
        json j;
        if (!v) {
          j = json{{"js_error", err ? err->message : "unknown"}};
          if (err) g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          j = json::parse(s ? s : "null", nullptr, false);
          g_free(s);
          g_object_unref(v);
        }
        (*f)(std::move(j));
      },
      cb);
}

void Steps::run(std::size_t i) {
  if (i >= steps_.size()) return;
  std::fprintf(stderr, "[%s] step: %s\n", tag_.c_str(), steps_[i].first.c_str());
  steps_[i].second([this, i] { run(i + 1); });
}

namespace {

struct PageWait {
  WebKitWebView* view;
  std::function<void()> then;
  std::string ready_js;
  gint64 deadline;
};

void poll_page(std::unique_ptr<PageWait> w) {
  WebKitWebView* view = w->view;
  const std::string ready_js = w->ready_js;
  auto* held = w.release();
  run_js(view, ready_js, [held](json ready) {
    std::unique_ptr<PageWait> w(held);
    if (ready == true) return w->then();
    if (g_get_monotonic_time() > w->deadline) {
      check("the page loaded within 30 s", false, "last answer " + ready.dump());
      return w->then();
    }
    g_timeout_add(20, [](gpointer p) -> gboolean {
      poll_page(std::unique_ptr<PageWait>(static_cast<PageWait*>(p)));
      return G_SOURCE_REMOVE;
    }, w.release());
  });
}

}  // namespace

void wait_for_page(WebKitWebView* view, std::function<void()> then, const std::string& replacing) {
  std::string ready = "return !!window.qvpnTestHost && window.qvpnTestHost.pageReady()";
  if (!replacing.empty()) ready += " && window.qvpnTestHost.documentId() !== " + json(replacing).dump();
  poll_page(std::make_unique<PageWait>(
      PageWait{view, std::move(then), ready + ";", g_get_monotonic_time() + 30 * G_USEC_PER_SEC}));
}

void write_report(const std::string& out, const json& extra) {
  json list = json::array();
  bool all = true;
  for (const auto& c : checks()) {
    list.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}});
    all = all && c.ok;
  }
  json report{{"passed", all && !checks().empty()}, {"checks", list},
              {"pid", static_cast<long>(::getpid())}};
  for (const auto& [key, value] : extra.items()) report[key] = value;
  const std::string tmp = out + "/report.json.tmp";
  std::ofstream(tmp) << report.dump(2) << "\n";
  std::rename(tmp.c_str(), (out + "/report.json").c_str());
}

}  // namespace qvpn::testhost
