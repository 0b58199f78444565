// Shared by the test hosts of the desktop program (the window test's and the
// tray's): the self-test script they inject into the page, the checks a run
// records, a page's JavaScript run from C++, steps one after the other on the
// main loop, the wait for the page and the report.
#pragma once

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/shell/shell.hpp"

namespace qvpn::testhost {

// Makes every page of the host's windows carry window.qvpnTestHost
// (page_self_test.js), the test's hand inside the page.
void add_self_test(desktop::ShellOptions& shell);

struct Check {
  std::string name;
  bool ok;
  std::string detail;
};

// The checks recorded so far in this process.
std::vector<Check>& checks();

void check(const std::string& name, bool ok, const std::string& detail = "");

// Runs an async function body in a page and hands its JSON-encoded result on.
void run_js(WebKitWebView* view, const std::string& body, std::function<void(nlohmann::json)> then);

// Steps run one after the other on the main loop; each is logged on standard
// error as "[TAG] step: NAME".
class Steps {
 public:
  using Step = std::function<void(std::function<void()> next)>;
  explicit Steps(std::string tag) : tag_(std::move(tag)) {}
  void add(std::string name, Step s) { steps_.push_back({std::move(name), std::move(s)}); }
  void start() { run(0); }

 private:
  void run(std::size_t i);
  std::string tag_;
  std::vector<std::pair<std::string, Step>> steps_;
};

// Polls until the page's own script has run (its bridge client is in place)
// and the document has loaded; with `replacing`, until a document other than
// the one of that qvpnTestHost.documentId() has. After 30 s it records a
// failed check and goes on.
void wait_for_page(WebKitWebView* view, std::function<void()> then, const std::string& replacing = "");

// Calls then() on the main loop once cond() holds, or after `ms` milliseconds.
void when(std::function<bool()> cond, std::function<void()> then, int ms = 20000);

// What the window manager was asked about a top-level window, read from the
// X server: under Xvfb no window manager runs, so a minimised window looks
// mapped, and only the requests show that it was minimised (ICCCM 4.1.4).
class MinimiseWitness {
 public:
  // From now on, records the requests to iconify the window while it is mapped
  // (WM_CHANGE_STATE with IconicState, sent to the root window).
  explicit MinimiseWitness(GtkWindow* window);
  ~MinimiseWitness();
  MinimiseWitness(const MinimiseWitness&) = delete;
  MinimiseWitness& operator=(const MinimiseWitness&) = delete;
  int iconify_requests() const { return requests_; }
  // The window is mapped and asks to be shown iconic (its WM_HINTS initial
  // state): where a window manager runs, it is in the window list, minimised.
  bool mapped_iconic() const;
  bool mapped() const;

 private:
  static GdkFilterReturn filter(GdkXEvent* xev, GdkEvent*, gpointer self);
  GtkWindow* window_;
  int requests_ = 0;
};

// Writes OUT/report.json (through a temporary file, so that a reader never
// sees half of it): passed, the checks, this process's id, and the members of
// extra.
void write_report(const std::string& out, const nlohmann::json& extra = nlohmann::json::object());

}  // namespace qvpn::testhost
