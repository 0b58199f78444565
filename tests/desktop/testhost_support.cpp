/*
 * Supports a desktop test host that drives a WebKit page from the GLib main loop. It injects a
 * bundled self-test script, runs async JavaScript and returns parsed JSON, chains named steps,
 * polls until the page reports ready, and writes a JSON report. Results collect in one
 * process-wide list that write_report reads, so checks must be recorded before the report is
 * written. An X11 witness counts iconify requests for a GTK window and reads its map state and WM
 * hints. Heap objects passed through GLib user data are freed by the callback that receives them.
 */
#include "testhost_support.hpp"

#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <fstream>
#include <memory>

extern const unsigned char qvpn_page_self_test_js[];
extern const std::size_t qvpn_page_self_test_js_size;

namespace qvpn::testhost {

using nlohmann::json;

void add_self_test(desktop::ShellOptions& shell) {
  // The script is added with an explicit size, so the byte array needs no terminating NUL.
  shell.page_scripts.emplace_back(reinterpret_cast<const char*>(qvpn_page_self_test_js),
                                  qvpn_page_self_test_js_size);
}

std::vector<Check>& checks() {
  // A function-local static exists on first use whatever the static initialisation order, and is
  // shared by check and write_report.
  static std::vector<Check> all;
  return all;
}

void check(const std::string& name, bool ok, const std::string& detail) {
  checks().push_back({name, ok, detail});
}

void run_js(WebKitWebView* view, const std::string& body, std::function<void(json)> then) {
  // The callback must outlive this call, so it lives on the heap and the completion lambda takes
  // ownership and deletes it.
  auto* cb = new std::function<void(json)>(std::move(then));
  // Wrapping the body in an async arrow lets it use await and return; stringifying sends the
  // result back as text, so "return 1+1;" arrives as json 2.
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
          // On failure the callback still runs, with a js_error object, so a step chain never
          // stalls.
          j = json{{"js_error", err ? err->message : "unknown"}};
          if (err) g_error_free(err);
        } else {
          char* s = jsc_value_to_string(v);
          // Parsing without exceptions turns invalid text into a discarded value instead of
          // throwing.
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
  // Each step decides when to move on by calling the continuation, possibly later; this must
  // outlive the chain.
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
  // The state is released to a raw pointer because the std::function handed to run_js must be
  // copyable and cannot own a unique_ptr.
  auto* held = w.release();
  run_js(view, ready_js, [held](json ready) {
    std::unique_ptr<PageWait> w(held);
    // This matches only a JSON boolean true, not other truthy answers.
    if (ready == true) return w->then();
    if (g_get_monotonic_time() > w->deadline) {
      check("the page loaded within 30 s", false, "last answer " + ready.dump());
      // Past the deadline a failed check is recorded, but the test still continues.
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
  // With replacing set, readiness also needs a new document id, so the old page is not mistaken
  // for the new one; dump() turns the id into a quoted JS string literal.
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
  // An empty check list counts as not passed.
  json report{{"passed", all && !checks().empty()}, {"checks", list},
              {"pid", static_cast<long>(::getpid())}};
  // Keys in extra overwrite same-named report keys, including passed.
  for (const auto& [key, value] : extra.items()) report[key] = value;
  // Writing to a temp file and renaming keeps readers from seeing a partial report.
  const std::string tmp = out + "/report.json.tmp";
  std::ofstream(tmp) << report.dump(2) << "\n";
  std::rename(tmp.c_str(), (out + "/report.json").c_str());
}

void when(std::function<bool()> cond, std::function<void()> then, int ms) {
  // With ms=120, cond is tried at 0, 50 and 100 ms; at 150 ms the budget is -30 and then runs
  // without a final check, so then must test the outcome itself.
  if (ms <= 0 || cond()) return then();
  auto* job = new std::function<void()>([cond, then, ms] { when(cond, then, ms - 50); });
  g_timeout_add(50, [](gpointer p) -> gboolean {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return G_SOURCE_REMOVE;
  }, job);
}

namespace {

Display* x_display(GtkWindow* w) { return GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(GTK_WIDGET(w))); }

// The window's X id, 0 before it is realized.
::Window x_window(GtkWindow* w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
  return g ? gdk_x11_window_get_xid(g) : 0;
}

}  // namespace

MinimiseWitness::MinimiseWitness(GtkWindow* window) : window_(window) {
  Display* d = x_display(window_);
  const ::Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  XGetWindowAttributes(d, root, &a);
  // A client message to the root window reaches every client that selected
  // the substructure of the root, this one too.
  XSelectInput(d, root, a.your_event_mask | SubstructureNotifyMask);
  gdk_window_add_filter(nullptr, &MinimiseWitness::filter, this);
}

// Removing the filter stops GDK calling it with a dangling this.
MinimiseWitness::~MinimiseWitness() { gdk_window_remove_filter(nullptr, &MinimiseWitness::filter, this); }

GdkFilterReturn MinimiseWitness::filter(GdkXEvent* xev, GdkEvent*, gpointer self) {
  auto* w = static_cast<MinimiseWitness*>(self);
  const auto* e = static_cast<const XEvent*>(xev);
  if (e->type == ClientMessage && e->xclient.window == x_window(w->window_) &&
      e->xclient.message_type == XInternAtom(e->xclient.display, "WM_CHANGE_STATE", False) &&
      e->xclient.format == 32 && e->xclient.data.l[0] == IconicState) {
    // Counts the ICCCM iconify request addressed to this window.
    ++w->requests_;
  }
  return GDK_FILTER_CONTINUE;
}

bool MinimiseWitness::mapped() const {
  const ::Window xw = x_window(window_);
  if (!xw) return false;
  XWindowAttributes a{};
  // Both IsViewable and IsUnviewable count as mapped.
  return XGetWindowAttributes(x_display(window_), xw, &a) && a.map_state != IsUnmapped;
}

bool MinimiseWitness::mapped_iconic() const {
  if (!mapped()) return false;
  XWMHints* h = XGetWMHints(x_display(window_), x_window(window_));
  const bool iconic = h && (h->flags & StateHint) && h->initial_state == IconicState;
  if (h) XFree(h);
  return iconic;
}

}  // namespace qvpn::testhost
