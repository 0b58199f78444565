// The desktop program with the machine replaced, for the window tests: the
// same start-up, shell, bridge and commands as quelmar-vpn-desktop, but the
// engine gets a fake network and kill-switch helper and a stand-in OpenVPN,
// so that no tunnel is made. It then drives the real page through the real
// bridge, writes report.json and a screenshot to --out, and keeps running
// like the program does (the test checks that, then ends it).
//
//   quelmar-vpn-desktop-testhost --out DIR --openvpn PATH [--bench | --bench-seed | --bench-connection]
#include <unistd.h>

#include <cairo.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/startup/app.hpp"
#include "engine/engine.hpp"
#include "addons_support.hpp"
#include "fakes.hpp"
#include "testhost_support.hpp"

// The benchmark page script. It is added as a page script only for --bench-seed and
// --bench-connection.
extern const unsigned char qvpn_bench_page_js[];
extern const std::size_t qvpn_bench_page_js_size;

using nlohmann::json;
using namespace qvpn;
using namespace qvpn::desktop;
using namespace qvpn::testhost;

namespace {

// A scheme answered by serve_foreign and allowed for navigation in main. The "another origin
// refused" step can then load a page of another origin and check that the bridge answers it with
// refusals.
constexpr const char* kForeignScheme = "qvpn-other";
// The welcome screen is shown: its route, and a screen in the frame (not the
// Windows setup gate's waiting page).
constexpr const char* kWelcomeRoute = "#/welcome";
// A child of .app-frame other than the Windows setup page, handed to shows() and paintedAt() in
// the page.
constexpr const char* kScreenShown = ".app-frame > :not(.windows-setup)";

// State shared by main, after_setup and the step callbacks through g_host. It lives in a static in
// main, so it stays valid while run_desktop runs the loop.
struct Host {
  std::string out;
  std::string openvpn;
  bool bench = false;
  bool bench_connection = false;
  bool bench_seed = false;
  App* app = nullptr;
  std::shared_ptr<testing::FakeKillSwitch> ks;
  // Filled by the open_external hook set in main; the navigation step compares it with the one
  // address it asked for.
  std::vector<std::string> opened_externally;
  // Filled by the "round trips" step and written into the report under "bench".
  json bench_figures = json::object();
};

Host* g_host = nullptr;

void serve_foreign(WebKitURISchemeRequest* req, gpointer) {
  static const char kPage[] =
      "<!doctype html><html><head><title>other</title></head><body>another origin</body></html>";
  // sizeof minus one leaves the array's NUL out of the body. No destroy function is given because
  // the bytes are static.
  GInputStream* s = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, nullptr);
  webkit_uri_scheme_request_finish(req, s, sizeof kPage - 1, "text/html");
  g_object_unref(s);
}

// Writes a file into the output directory and returns its path.
std::string write_profile(const std::string& name, const std::string& text) {
  std::string p = g_host->out + "/" + name;
  std::ofstream(p) << text;
  return p;
}

// The address qvpnTestHost.address() gave is the first page, index.html of
// the program's origin, whatever route the page shows in its fragment.
bool is_first_page(const json& address) {
  // A missing route defaults to "?", which fails. An empty route or one starting with "#/" passes,
  // since the page routes inside the fragment.
  if (!address.is_object() || address.value("page", "") != "qvpn://app/index.html") return false;
  const std::string route = address.value("route", "?");
  return route.empty() || route.rfind("#/", 0) == 0;
}

// WebKit's dialog for a page's alert, when one is shown in the view.
GtkWidget* shown_dialog(WebKitWebView* view) {
  GtkWidget* found = nullptr;
  // gtk_container_forall also visits internal children, where the dialog is looked for. The lambda
  // captures nothing, so it converts to the callback pointer. When several match, the last mapped
  // one wins.
  gtk_container_forall(GTK_CONTAINER(view), [](GtkWidget* w, gpointer p) {
    if (std::string(G_OBJECT_TYPE_NAME(w)) == "WebKitScriptDialogImpl" && gtk_widget_get_mapped(w))
      *static_cast<GtkWidget**>(p) = w;
  }, &found);
  return found;
}

// What of a shown dialog does not fit the view: a part reaching past its
// edges, a scrolled part shorter than the text it holds (the rest cut off).
struct Misfits {
  GtkWidget* view;
  std::vector<std::string> found;
  GtkWidget* button = nullptr;
  std::string title;  // the dialog's title line
};

// Recurses through the dialog, skipping unmapped widgets with everything below them. On the way it
// keeps the last mapped button and, as the title, the text of the last ellipsizing label.
void find_misfits(GtkWidget* w, gpointer p) {
  auto* m = static_cast<Misfits*>(p);
  if (!gtk_widget_get_mapped(w)) return;
  if (GTK_IS_BUTTON(w)) m->button = w;
  if (GTK_IS_LABEL(w) && gtk_label_get_ellipsize(GTK_LABEL(w)) != PANGO_ELLIPSIZE_NONE)
    m->title = gtk_label_get_text(GTK_LABEL(w));
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  int x = 0, y = 0;
  // Position in view coordinates. A widget whose rectangle crosses any edge of the view is
  // recorded with its x and width.
  if (gtk_widget_translate_coordinates(w, m->view, 0, 0, &x, &y) &&
      (x < 0 || y < 0 || x + a.width > gtk_widget_get_allocated_width(m->view) ||
       y + a.height > gtk_widget_get_allocated_height(m->view)))
    m->found.push_back(std::string(G_OBJECT_TYPE_NAME(w)) + " at x " + std::to_string(x) + ", " +
                       std::to_string(a.width) + " wide");
  // A scrolled window whose child needs more height at this width than the window has shows only
  // part of its text.
  if (GTK_IS_SCROLLED_WINDOW(w)) {
    int minimum = 0, natural = 0;
    if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(w)))
      gtk_widget_get_preferred_height_for_width(child, a.width, &minimum, &natural);
    if (natural > a.height)
      m->found.push_back("a message area " + std::to_string(a.height) + " px tall for " +
                         std::to_string(natural) + " px of text");
  }
  if (GTK_IS_CONTAINER(w)) gtk_container_forall(GTK_CONTAINER(w), find_misfits, p);
}

// Registers the steps in the order they run. Each step ends by calling next, directly or from a
// callback, once its checks are made.
void build_scenario(App& app, Steps& steps) {
  Window* main = app.shell().window("main");
  WebKitWebView* view = main->view();
  // The profile file used by the prefetch, kill-switch and connect cases of the command step.
  const std::string good_profile = write_profile(
      "connect.ovpn", "# out TUN/TAP device tun0 opened\n# out Initialization Sequence Completed\n# wait-term\n");

  steps.add("page loaded", [view](auto next) { wait_for_page(view, next); });

  // Polls every 20 ms until the welcome screen shows and autostart reads true, or 15 s pass. The
  // last state is returned either way, so a failed check can print it.
  steps.add("the page starts", [view](auto next) {
    run_js(view,
           std::string("const t0 = Date.now(); for (;;) {"
                       " const shown = window.qvpnTestHost.shows('") + kWelcomeRoute + "', '" + kScreenShown + "');"
           " const [autostart] = await window.qvpnTestHost.run([['autostart.is_enabled', {}]]);"
           " if ((shown && autostart.value === true) || Date.now() - t0 > 15000)"
           "  return {shown, autostart, address: window.qvpnTestHost.address()};"
           " await new Promise(r => setTimeout(r, 20)); }",
           [next](json r) {
             check("signed out, the page shows the welcome screen", r.value("shown", false) == true, r.dump());
             check("the page turns start-at-login on when it starts",
                   r.value("autostart", json()) == json{{"ok", true}, {"value", true}}, r.dump());
             next();
           });
  });

  // Size, title, resizability and settings come straight from GTK. The fetches then run inside the
  // page to see the served content types and the index.html fallback.
  steps.add("window and page", [main, view](auto next) {
    int w = 0, h = 0;
    gtk_window_get_size(main->gtk_window(), &w, &h);
    check("window title", std::string(gtk_window_get_title(main->gtk_window())) == "Quelmar VPN");
    check("window is not resizable", !gtk_window_get_resizable(main->gtk_window()));
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    check("web view is 312 x 640", a.width == 312 && a.height == 640,
          std::to_string(a.width) + "x" + std::to_string(a.height));
    WebKitSettings* s = webkit_web_view_get_settings(view);
    check("developer tools on", webkit_settings_get_enable_developer_extras(s));
    check("window icon set", gtk_window_get_default_icon_list() != nullptr);
    run_js(view,
           "const f = await fetch('/flags/us.svg'); const t = await f.text();"
           "const m = await fetch('/no/such/page'); const mt = await m.text();"
           "const css = [...document.styleSheets].length;"
           "return [window.isSecureContext, window.qvpnTestHost.address(), f.headers.get('content-type'),"
           " t.startsWith('<svg'), m.headers.get('content-type'), mt.includes('<title>Quelmar VPN</title>'), css];",
           [next](json r) {
             check("secure context", r.is_array() && r[0] == true, r.dump());
             // The page routes inside the fragment (#/welcome): the document is index.html.
             check("first page", r.is_array() && is_first_page(r[1]), r.dump());
             check("flag served as SVG", r.is_array() && r[2] == "image/svg+xml" && r[3] == true, r.dump());
             check("unknown path answered with index.html",
                   r.is_array() && r[4] == "text/html" && r[5] == true, r.dump());
             check("style sheet loaded", r.is_array() && r[6].is_number() && r[6].get<int>() >= 1, r.dump());
             next();
           });
  });

  // One qvpnTestHost.run batch, so each case sees the state earlier ones left. The kill switch is
  // set on and then off between the reads. The store is loaded as rid 1 before set, save and get.
  // Autostart is disabled before it is enabled and read again.
  steps.add("the ten commands", [view, good_profile](auto next) {
    const std::string missing = "/nonexistent/q.ovpn";
    const std::string setup =
        R"({"supported":false,"ready":true,"openvpn_installed":true,"helper_running":true,"message":"Windows setup is not required on this platform."})";
    struct Case {
      std::string cmd;
      json args;
      bool ok;
      json expect;  // result value, or the error text
    };
    // Held in a shared_ptr so the list outlives this lambda and reaches the result callback.
    auto cases = std::make_shared<std::vector<Case>>(std::vector<Case>{
        {"vpn_status", json::object(), true, "disconnected"},
        {"vpn_kill_switch_enabled", json::object(), true, false},
        {"windows_setup_status", json::object(), true, json::parse(setup)},
        {"windows_setup_start", json::object(), true, json::parse(setup)},
        {"vpn_prefetch_config", {{"configPath", "   "}}, false, "configPath is required"},
        {"vpn_prefetch_config", {{"configPath", missing}}, false, "Config file not found: " + missing},
        {"vpn_prefetch_config", {{"configPath", " " + good_profile + " "}}, true, good_profile},
        {"vpn_set_kill_switch", {{"args", json::array({true})}}, false,
         "invalid args `args` for command `vpn_set_kill_switch`: invalid length 1, expected struct KillSwitchArgs with 2 elements"},
        {"vpn_set_kill_switch", {{"args", {{"enabled", true}, {"configPath", good_profile}}}}, true, nullptr},
        {"vpn_kill_switch_enabled", json::object(), true, true},
        {"vpn_set_kill_switch", {{"args", json::array({false, nullptr})}}, true, nullptr},
        {"vpn_kill_switch_enabled", json::object(), true, false},
        {"vpn_connect", {{"configPath", good_profile}, {"username", "u"}}, false,
         "invalid args `password` for command `vpn_connect`: command vpn_connect missing required key password"},
        {"vpn_connect", {{"configPath", good_profile}, {"username", "u"}, {"password", ""}}, false,
         "username/password are required"},
        {"vpn_connect", {{"configPath", good_profile}, {"username", "u"}, {"password", "p"}}, true, nullptr},
        {"vpn_disconnect", json::object(), true, nullptr},
        {"vpn_status", json::object(), true, "disconnected"},
        {"install_appimage_linux", {{"appimagePath", "/nonexistent/x.AppImage"}}, false,
         "AppImage not found: /nonexistent/x.AppImage"},
        {"chmod_exec", {{"path", "/nonexistent/x"}}, false, "No such file or directory (os error 2)"},
        {"Vpn_Status", json::object(), false, "command Vpn_Status not found"},
        {"store.get", json::object(), false,
         "invalid args `rid` for command `store.get`: missing or not a resource id"},
        {"store.load", {{"path", ".quelmar-vpn.dat"}}, true, 1},
        {"store.set", {{"rid", 1}, {"key", "auto_connect"}, {"value", true}}, true, nullptr},
        {"store.save", {{"rid", 1}}, true, nullptr},
        {"store.get", {{"rid", 1}, {"key", "auto_connect"}}, true, json::array({true, true})},
        {"notification.is_permission_granted", json::object(), true, true},
        {"read_secret", {{"key", "device_name"}}, false, "unknown secret key: device_name"},
        {"fs.mkdir", {{"path", "x"}}, false, "fs.mkdir: the file-system access of this program is read-only"},
        {"fs.exists", {{"path", ".quelmar-vpn.dat"}, {"options", {{"baseDir", "AppData"}}}}, true, true},
        // Off first: the page itself turns start-at-login on when it starts.
        {"autostart.disable", json::object(), true, nullptr},
        {"autostart.is_enabled", json::object(), true, false},
        {"autostart.enable", json::object(), true, nullptr},
        {"autostart.is_enabled", json::object(), true, true},
    });
    json calls = json::array();
    for (const auto& c : *cases) calls.push_back(json::array({c.cmd, c.args}));
    run_js(view, "return await window.qvpnTestHost.run(" + calls.dump() + ");",
           [cases, next](json got) {
             for (std::size_t i = 0; i < cases->size(); ++i) {
               const Case& c = (*cases)[i];
               json want = c.ok ? json{{"ok", true}, {"value", c.expect}}
                                : json{{"ok", false}, {"error", c.expect}};
               // A missing or short answer compares as null, so each case fails on its own instead
               // of indexing past the end.
               json actual = got.is_array() && i < got.size() ? got[i] : json();
               check("command " + std::to_string(i) + " " + c.cmd, actual == want,
                     "args " + c.args.dump() + " want " + want.dump() + " got " + actual.dump());
             }
             next();
           });
  });

  steps.add("page notifications", [view](auto next) {
    // Static so the callback can reach it. It is replaced at each run of this step and reset once
    // checked.
    static std::unique_ptr<desktop::test::TestNotificationServer> server;
    server = std::make_unique<desktop::test::TestNotificationServer>();
    run_js(view,
           "const before = Notification.permission; const asked = await Notification.requestPermission();"
           "new Notification('Quelmar VPN is connected again', {body: 'Your VPN tunnel has been restored.'});"
           "return [before, asked];",
           [next](json r) {
             check("the page's notification permission is granted", r == json::array({"granted", "granted"}),
                   r.dump());
             // Turns the main loop by hand for up to 10 s. This callback itself runs on that loop,
             // so without this the notification could not reach the server before the check.
             auto until = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
             while (server->received.empty() && g_get_monotonic_time() < until) {
               g_main_context_iteration(nullptr, FALSE);
               g_usleep(1000);
             }
             bool ok = server->received.size() == 1 && server->received[0].app_name == "Quelmar VPN" &&
                       server->received[0].title == "Quelmar VPN is connected again" &&
                       server->received[0].body == "Your VPN tunnel has been restored.";
             check("a page Notification reaches org.freedesktop.Notifications as Quelmar VPN", ok,
                   server->error + " " + std::to_string(server->received.size()) + " received");
             server.reset();
             next();
           });
  });

  steps.add("autostart entry", [](auto next) {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // With XDG_CONFIG_HOME unset the prefix is empty and the read fails, leaving text empty.
    std::ifstream in(std::string(xdg ? xdg : "") + "/autostart/quelmar-vpn-desktop.desktop");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The entry must begin with the section header, and a line must end with the two flags.
    check("autostart entry launches with --flag1 --flag2",
          text.find(" --flag1 --flag2\n") != std::string::npos &&
              text.find("[Desktop Entry]") == 0,
          text);
    next();
  });

  // Recording starts first so no burst line is missed. Four threads emit 250 lines each at once,
  // 1000 in all, and all are joined before the page is asked to wait for them.
  steps.add("event burst", [&app, view](auto next) {
    run_js(view, "return await window.qvpnTestHost.record('vpn-log');", [&app, view, next](json) {
      // Four worker threads, 250 lines each, through the engine's own emit.
      auto e = app.engine();
      std::vector<std::thread> ts;
      for (int t = 0; t < 4; ++t) {
        ts.emplace_back([e, t] {
          for (int i = 0; i < 250; ++i) {
            engine::emit_log(*e, "burst " + std::to_string(t) + " " + std::to_string(i));
          }
        });
      }
      for (auto& th : ts) th.join();
      run_js(view,
             "const all = await window.qvpnTestHost.waitFor('vpn-log', 0);"
             "for (;;) { const b = all.filter(l => String(l).startsWith('burst ')); if (b.length >= 1000) break;"
             " await new Promise(r => setTimeout(r, 5)); }"
             "return (await window.qvpnTestHost.stopRecording('vpn-log')).filter(l => String(l).startsWith('burst '));",
             [next](json lines) {
               bool ok = lines.is_array() && lines.size() == 1000;
               // Per-thread counters. Thread t's lines must arrive as 0, 1, 2, … with no gap,
               // while lines of different threads may interleave.
               int expect[4] = {0, 0, 0, 0};
               std::string bad;
               for (const auto& l : lines) {
                 int t = -1, i = -1;
                 // A line that does not match leaves t or i at -1, which fails the check below.
                 std::sscanf(l.get<std::string>().c_str(), "burst %d %d", &t, &i);
                 if (t < 0 || t > 3 || i != expect[t]) {
                   ok = false;
                   bad = l.get<std::string>();
                   break;
                 }
                 ++expect[t];
               }
               check("1000 vpn-log lines from four threads, each thread's in order", ok,
                     "count " + std::to_string(lines.size()) + " first out of order: " + bad);
               next();
             });
    });
  });

  steps.add("error before disconnected", [&app, view](auto next) {
    run_js(view, "return await window.qvpnTestHost.record('vpn-status');", [&app, view, next](json) {
      auto e = app.engine();
      // The call is made from another thread and joined, so both statuses come from off the main
      // loop.
      std::thread([e] { engine::set_error_and_disconnect(*e, "x"); }).join();
      run_js(view,
             "const all = await window.qvpnTestHost.waitFor('vpn-status', 0);"
             "while (!all.includes('error: x') || all.indexOf('disconnected', all.indexOf('error: x')) < 0)"
             " await new Promise(r => setTimeout(r, 5));"
             "return await window.qvpnTestHost.stopRecording('vpn-status');",
             [next](json got) {
               bool ok = false;
               if (got.is_array()) {
                 // Each "error: x" must be followed directly by "disconnected"; the last
                 // occurrence decides ok.
                 for (std::size_t i = 0; i + 1 < got.size(); ++i) {
                   if (got[i] == "error: x") ok = got[i + 1] == "disconnected";
                 }
               }
               check("\"error: x\" arrives right before \"disconnected\"", ok, got.dump());
               next();
             });
    });
  });

  steps.add("round trips", [view](auto next) {
    // 1000 trips in bench mode, 100 otherwise.
    const int n = g_host->bench ? 1000 : 100;
    run_js(view, "return await window.qvpnTestHost.roundTrips('vpn_status', " + std::to_string(n) + ");",
           [next, n](json times) {
             check("round trips answered", times.is_array() && times.size() == static_cast<std::size_t>(n));
             if (times.is_array() && !times.empty()) {
               std::vector<double> v = times.get<std::vector<double>>();
               std::sort(v.begin(), v.end());
               // The median is the middle index of the sorted times.
               g_host->bench_figures["round_trip_ms_median"] = v[v.size() / 2];
               // The p99 index: for 1000 times 990 - 1 = 989, and for 100 times 99 - 1 = 98. For
               // fewer than 100, say 50, it is 4950/100 = 49, the largest time.
               g_host->bench_figures["round_trip_ms_p99"] = v[(v.size() * 99) / 100 - (v.size() >= 100 ? 1 : 0)];
               g_host->bench_figures["round_trips"] = v.size();
             }
             next();
           });
  });

  steps.add("navigation away refused", [view](auto next) {
    // Sets a marker, tries to leave for another origin, and opens a web address in a new window.
    // Had the navigation happened, the marker and the address would not survive to the next check.
    run_js(view,
           "window.__stay = 1; location.href = 'http://127.0.0.1:9/away';"
           "window.open('https://127.0.0.1:9/external', '_blank'); return 1;",
           [view, next](json) {
             // A round trip through the bridge: the decisions were made before it answers.
             run_js(view,
                    "await window.qvpnTestHost.run([['vpn_status', {}]]);"
                    "return [window.__stay, window.qvpnTestHost.address()];",
                    [view, next](json r) {
                      check("navigation to another origin refused",
                            r.is_array() && r[0] == 1 && is_first_page(r[1]), r.dump());
                      check("new window for a web address goes to the browser",
                            g_host->opened_externally ==
                                std::vector<std::string>{"https://127.0.0.1:9/external"},
                            json(g_host->opened_externally).dump());
                      next();
                    });
           });
  });

  steps.add("a page reload drops that page's event listeners", [&app, view](auto next) {
    // Event names of this test alone, so that the page's own listeners play no part.
    static const std::string old_event = "testhost-old-page", new_event = "testhost-new-page";
    run_js(view,
           "return [await window.qvpnTestHost.record('" + old_event + "'), window.qvpnTestHost.documentId()];",
           [&app, view, next](json listened) {
             // The listener id from record(), used after the reload to unlisten the old page's
             // listener, and the document id handed to wait_for_page.
             const json old_id = listened.is_array() ? listened[0] : json();
             const std::string old_doc = listened.is_array() ? listened[1].get<std::string>() : "";
             app.shell().emit(old_event, "before the reload");
             run_js(view, "return await window.qvpnTestHost.waitFor('" + old_event + "', 1);",
                    [&app, view, next, old_id, old_doc](json got) {
               check("the page's listener receives its event", got == json::array({"before the reload"}),
                     got.dump());
               webkit_web_view_reload(view);
               wait_for_page(view, [&app, view, next, old_id] {
                 run_js(view, "return await window.qvpnTestHost.record('" + new_event + "');",
                        [&app, view, next, old_id](json) {
                   // Both through one queue, in this order: were the old page's
                   // listener still there, its event would arrive first.
                   app.shell().emit(old_event, "after the reload");
                   app.shell().emit(new_event, "after the reload");
                   run_js(view,
                          "const got = await window.qvpnTestHost.waitFor('" + new_event + "', 1);"
                          "const unlisten = await window.qvpnTestHost.run([['event.unlisten', {event: '" +
                              old_event + "', id: " + old_id.dump() + "}]]);"
                          "return {got, unlisten, dispatched: window.qvpnTestHost.dispatched(),"
                          " errors: window.qvpnTestHost.errors()};",
                          [next](json r) {
                            // The events delivered to the page. The old event must be absent, and
                            // the list must be non-empty, so the check is not passed by an empty
                            // list.
                            const json dispatched = r.value("dispatched", json::array());
                            const bool old_seen = std::find(dispatched.begin(), dispatched.end(),
                                                            json(old_event)) != dispatched.end();
                            check("after a reload the new page's listener receives its event",
                                  r.value("got", json()) == json::array({"after the reload"}), r.dump());
                            check("after a reload the old page's listener is gone: its event reaches no page",
                                  !old_seen && !dispatched.empty(), r.dump());
                            check("after a reload the page raised no error",
                                  r.value("errors", json()) == json::array(), r.dump());
                            // Unlistening an id that belonged to the replaced page must still
                            // answer ok with null.
                            check("unlistening the old page's listener answers without error",
                                  r.value("unlisten", json()) == json::array({{{"ok", true}, {"value", nullptr}}}),
                                  r.dump());
                            next();
                          });
                 });
               }, old_doc);
             });
           });
  });

  steps.add("second window refused", [&app](auto next) {
    // A copy of the main window's configuration differing only in its label. Every command, even
    // one main may call, must be refused with the label named in the error.
    WindowConfig second = app.context().windows[0];
    second.label = "second";
    Window* w = app.shell().create_window(second);
    WebKitWebView* v2 = w->view();
    wait_for_page(v2, [v2, next] {
      run_js(v2,
             "return await window.qvpnTestHost.run([['vpn_status', {}], ['autostart.is_enabled', {}], ['event.listen', {event: 'vpn-log'}]]);",
             [next](json r) {
               json want = json::array(
                   {{{"ok", false}, {"error", "command vpn_status not allowed on window \"second\""}},
                    {{"ok", false}, {"error", "command autostart.is_enabled not allowed on window \"second\""}},
                    {{"ok", false}, {"error", "command event.listen not allowed on window \"second\""}}});
               check("a window with another label may call nothing", r == want, r.dump());
               next();
             });
    });
  });

  steps.add("an alert with a long word fits the window", [view](auto next) {
    // An engine error naming a file: one word wider than the window. The
    // alert holds up the page, so its answer is not waited for.
    run_js(view,
           "window.qvpnAlertDone = false;"
           "setTimeout(() => { alert('Kill switch failed:\\n\\nKill switch helper missing: "
           "/usr/libexec/quelmar-vpn/quelmar-vpn-helper'); window.qvpnAlertDone = true; }, 0);"
           "return true;",
           [](json) {});
    // Heap-allocated and deleted when the timeout ends. ticks counts 50 ms polls, capped at 200
    // (10 s); seen counts polls with the dialog shown.
    struct Wait {
      WebKitWebView* view;
      std::function<void()> next;
      int ticks = 0;
      int seen = 0;
    };
    g_timeout_add(50, [](gpointer p) -> gboolean {
      auto* wait = static_cast<Wait*>(p);
      GtkWidget* dialog = shown_dialog(wait->view);
      // A few turns of the loop after it appears: laid out as shown.
      if ((!dialog || ++wait->seen < 4) && ++wait->ticks < 200) return G_SOURCE_CONTINUE;
      Misfits m{GTK_WIDGET(wait->view), {}, nullptr, {}};
      if (dialog) gtk_container_forall(GTK_CONTAINER(dialog), find_misfits, &m);
      std::string detail;
      for (const std::string& f : m.found) detail += f + "; ";
      check("the alert is shown in the window", dialog != nullptr);
      check("the alert and its whole text lie inside the window", dialog && m.found.empty(), detail);
      check("the alert has its button", m.button != nullptr);
      check("the alert's title is the program's name", m.title == "Quelmar VPN", m.title);
      if (!m.button) {  // the page stays held up: nothing further can run
        // The report is written here because exit ends the process before the report step.
        write_report(g_host->out);
        std::exit(1);
      }
      gtk_button_clicked(GTK_BUTTON(m.button));
      // next is copied out of wait, which is deleted before this callback runs.
      run_js(wait->view, "return window.qvpnAlertDone;", [next = wait->next](json done) {
        check("its button ends the alert", done == true, done.dump());
        next();
      });
      delete wait;
      return G_SOURCE_REMOVE;
    }, new Wait{view, next});
  });

  steps.add("screenshot", [view](auto next) {
    // A heap copy of next is the user data. The callback takes it into a unique_ptr and calls it
    // whether or not the snapshot succeeded, so the steps go on either way.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::function<void()>> n(static_cast<std::function<void()>*>(p));
          GError* err = nullptr;
          cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
          bool ok = false;
          if (s) {
            std::string path = g_host->out + "/screenshot.png";
            ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
            cairo_surface_destroy(s);
          } else if (err) {
            g_error_free(err);
          }
          check("screenshot saved", ok);
          (*n)();
        },
        new std::function<void()>(next));
  });

  steps.add("close without a tray host", [main, view](auto next) {
    // Like the window manager's close button: a delete event, delivered from
    // the loop. No tray host runs here, so the window is only minimised.
    auto witness = std::make_shared<MinimiseWitness>(main->gtk_window());
    gtk_window_close(main->gtk_window());
    run_js(view, "return await window.qvpnTestHost.run([['vpn_status', {}]]);", [main, next, witness](json r) {
      check("the closed page still reaches the program",
            r == json::array({{{"ok", true}, {"value", "disconnected"}}}), r.dump());
      // Waits until at least one iconify request is seen, then checks there was exactly one and
      // that the window is still shown and mapped.
      when([witness] { return witness->iconify_requests() > 0; }, [main, next, witness] {
        check("closing the main window with no tray host minimises it and leaves it mapped",
              witness->iconify_requests() == 1 && main->visible() && witness->mapped(),
              std::to_string(witness->iconify_requests()) + " requests to iconify");
        next();
      });
    });
  });

  steps.add("another origin refused", [main, view](auto next) {
    // Shown again after the close step, then pointed at the foreign scheme.
    main->show();
    std::string uri = std::string(kForeignScheme) + "://page/";
    webkit_web_view_load_uri(view, uri.c_str());
    // The poll retries itself every 20 ms until location.href equals the foreign address. It holds
    // a shared_ptr to itself; setting *poll to nullptr when done drops that self-reference.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [view, next, poll, uri] {
      run_js(view, "return location.href;", [view, next, poll, uri](json href) {
        if (href != uri) {
          // Each retry heap-allocates a copy of the shared_ptr, freed by the timeout callback
          // after it runs.
          g_timeout_add(20, [](gpointer p) -> gboolean {
            auto* f = static_cast<std::shared_ptr<std::function<void()>>*>(p);
            (**f)();
            delete f;
            return G_SOURCE_REMOVE;
          }, new std::shared_ptr<std::function<void()>>(poll));
          return;
        }
        run_js(view,
               "const h = window.webkit.messageHandlers.qvpn;"
               "return [JSON.parse(await h.postMessage({cmd: 'vpn_status', args: {}})),"
               " JSON.parse(await h.postMessage({cmd: 'event.listen', args: {event: 'vpn-log'}}))];",
               [next, poll](json r) {
                 json want = json::array(
                     {{{"ok", false}, {"error", "command vpn_status not allowed for a page of another origin"}},
                      {{"ok", false}, {"error", "command event.listen not allowed for a page of another origin"}}});
                 check("a page of another origin may call nothing", r == want, r.dump());
                 *poll = nullptr;
                 next();
               });
      });
    };
    (*poll)();
  });

  steps.add("report", [](auto next) {
    // Writes the report with the benchmark figures gathered so far.
    write_report(g_host->out, {{"bench", g_host->bench_figures}});
    next();
  });
}

double ms_since_t0() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const char* t0 = std::getenv("QVPN_BENCH_T0_NS");
  // Milliseconds on CLOCK_MONOTONIC since QVPN_BENCH_T0_NS, read as nanoseconds, or since the
  // clock's zero when it is unset. With t0 at 5e9 ns and now at 5.25e9 ns this gives 250.
  return (ts.tv_sec * 1e9 + ts.tv_nsec - (t0 ? std::atof(t0) : 0.0)) / 1e6;
}

// Benchmark mode: first paint of the welcome screen (the first animation frame
// once it is in the frame), then (after the driver has measured memory at
// rest) 1,000 round trips of vpn_status from the page.
void build_bench(App& app) {
  WebKitWebView* view = app.shell().window("main")->view();
  // Unary plus turns the captureless lambda into a plain function pointer for G_CALLBACK. It runs
  // on every finished load.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer) {
    if (e != WEBKIT_LOAD_FINISHED) return;
    // The first frame after the load, as the bare window measures it: the
    // welcome screen comes later, once the page has read its sign-in state.
    run_js(v, "return await new Promise(r => requestAnimationFrame(() => r(1)));", [](json) {
      // The time of the first animation frame after the load.
      std::ofstream(g_host->out + "/loaded.txt") << ms_since_t0() << "\n";
    });
    run_js(v,
           std::string("return await window.qvpnTestHost.paintedAt('") + kWelcomeRoute + "', '" + kScreenShown + "');",
           [v](json) {
      // The time the welcome screen was painted.
      std::ofstream(g_host->out + "/paint.txt") << ms_since_t0() << "\n";
      // 6 s after the paint, 100 warm-up trips run, then 1000 timed ones, whose total and single
      // times go to roundtrips.json.
      g_timeout_add(6000, +[](gpointer p) -> gboolean {
        auto* view = static_cast<WebKitWebView*>(p);
        run_js(view,
               "await window.qvpnTestHost.roundTrips('vpn_status', 100);"
               "const t0 = performance.now(); const t = await window.qvpnTestHost.roundTrips('vpn_status', 1000);"
               "return {total: performance.now() - t0, times: t};",
               [](json r) {
                 std::ofstream(g_host->out + "/roundtrips.json") << r.dump() << "\n";
               });
        return G_SOURCE_REMOVE;
      }, v);
    });
  }), nullptr);
}

void write_out(const std::string& name, const json& value) {
  std::ofstream(g_host->out + "/" + name) << value.dump() << "\n";
}

// The error written when the benchmark script reports the bridge as not held.
constexpr const char* kBridgeNotHeld = "the page's update check could not be answered in the page";

// Connection benchmark, first run: the sign-in state written through the
// page's own commands (secrets into the session's keyring, the store file
// into the run's home), then seeded.txt. The driver then ends this process
// and starts the second run, so that the measured process starts signed in
// and shows the connection screen first, as the program does, instead of
// carrying the welcome screen's document it was seeded from.
void build_bench_seed(App& app) {
  WebKitWebView* view = app.shell().window("main")->view();
  wait_for_page(view, [view] {
    // seeded.txt is written only when seeding finished with the bridge held; otherwise
    // connection.json carries the error and the script's answer.
    run_js(view, "await window.qvpnBench.seed(); return {held: window.qvpnBench.bridgeHeld()};", [](json r) {
      if (!r.is_object() || r.value("held", false) != true) {
        write_out("connection.json", {{"error", kBridgeNotHeld}, {"seed", r}});
        return;
      }
      std::ofstream(g_host->out + "/seeded.txt") << ms_since_t0() << "\n";
    });
  });
}

// Connection benchmark, second run: the page starts signed in, its account
// service answered by the injected benchmark script (1,000 servers). Once the
// connection screen shows its map, dashboard.txt; the driver measures memory
// at rest then, and after that the map's flights and the server screen's
// search run, into connection.json.
void build_bench_connection(App& app) {
  WebKitWebView* view = app.shell().window("main")->view();
  wait_for_page(view, [view] {
    run_js(view, "return {held: window.qvpnBench.bridgeHeld(), shown: await window.qvpnBench.dashboardShown()};",
           [view](json r) {
      if (!r.is_object() || r.value("held", false) != true) {
        write_out("connection.json", {{"error", kBridgeNotHeld}, {"start", r}});
        return;
      }
      std::ofstream(g_host->out + "/dashboard.txt") << ms_since_t0() << "\n";
      // 8 s after dashboard.txt, the map flights and the search run, and their results, refusals
      // and page errors go to connection.json.
      g_timeout_add(8000, +[](gpointer p) -> gboolean {
        auto* v = static_cast<WebKitWebView*>(p);
        run_js(v,
               "const fly = await window.qvpnBench.flyTo(['US', 'JP', 'AU', 'BR', 'FR']);"
               "const search = await window.qvpnBench.search("
               "  ['u', 'un', 'uni', '', 's', 'sw', 'swe', '', 'ger', '', 'zz', ''], 4);"
               "return {fly, search, refused: window.qvpnBench.refused(),"
               " errors: window.qvpnTestHost.errors()};",
               [](json r) { write_out("connection.json", r); });
        return G_SOURCE_REMOVE;
      }, view);
      const json shown = r.value("shown", json());
      // The dashboard time is already written; a failed shown result is kept beside it in
      // dashboard-error.json.
      if (shown.value("ok", false) != true) write_out("dashboard-error.json", shown);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Static, so g_host stays valid for every callback while run_desktop runs.
  static Host host;
  g_host = &host;
  // Unknown arguments are ignored, and --out or --openvpn without a following value are skipped.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) host.out = argv[++i];
    else if (a == "--openvpn" && i + 1 < argc) host.openvpn = argv[++i];
    else if (a == "--bench") host.bench = true;
    else if (a == "--bench-connection") host.bench_connection = true;
    else if (a == "--bench-seed") host.bench_seed = true;
  }
  // Both paths are required; without them main exits with status 2.
  if (host.out.empty() || host.openvpn.empty()) {
    std::fprintf(stderr, "usage: %s --out DIR --openvpn PATH [--bench | --bench-seed | --bench-connection]\n", argv[0]);
    return 2;
  }
  DesktopOptions opts;
  opts.network = std::make_shared<testing::FakeNetwork>();
  host.ks = std::make_shared<testing::FakeKillSwitch>();
  opts.killswitch = host.ks;
  engine::EngineConfig cfg;
  cfg.openvpn_system_path = host.openvpn;
  opts.engine_config = cfg;
  opts.shell.open_external = [](const std::string& uri) { g_host->opened_externally.push_back(uri); };
  opts.shell.extra_navigation_allowed = [](std::string_view uri) {
    return uri.substr(0, std::strlen(kForeignScheme) + 3) == std::string(kForeignScheme) + "://";
  };
  add_self_test(opts.shell);
  if (host.bench_connection || host.bench_seed) {
    opts.shell.page_scripts.emplace_back(reinterpret_cast<const char*>(qvpn_bench_page_js),
                                         qvpn_bench_page_js_size);
  }
  // Static so the captureless after_setup lambda can reach it.
  static Steps steps("testhost");
  opts.after_setup = [](App& app) {
    g_host->app = &app;
    // Registered before the mode is chosen, so the foreign scheme exists in every mode.
    webkit_web_context_register_uri_scheme(webkit_web_context_get_default(), kForeignScheme,
                                           &serve_foreign, nullptr, nullptr);
    // Modes are tried in this order: seed, connection, bench, then the full scenario. With several
    // flags given, the first match wins.
    if (g_host->bench_seed) {
      build_bench_seed(app);
      return;
    }
    if (g_host->bench_connection) {
      build_bench_connection(app);
      return;
    }
    if (g_host->bench) {
      build_bench(app);
      return;
    }
    build_scenario(app, steps);
    steps.start();
  };
  return run_desktop(std::move(opts));
}
