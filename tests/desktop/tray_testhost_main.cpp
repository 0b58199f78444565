// The desktop program with the machine replaced, for the tray's window test:
// the real start-up, shell, page and tray, with a fake network and kill-switch
// helper. It clicks the tray's menu items (the same "activate" a tray host's
// click ends in), reads their enablement back, checks what reached the page,
// writes report.json to --out and finally clicks Quit, which must end the
// process with status 0.
//
// With --passive it only records the page's tray events in page-events.json,
// for a test tray host that clicks through D-Bus, and checks its window
// across closes and the host's going (told to the host through files in DIR).
// With --refused the test's tray host refuses the program's icon: a close must
// then behave as with no host, and the program quits by itself.
//
//   quelmar-vpn-desktop-tray-testhost --out DIR --openvpn PATH [--tray-library NAME] [--passive|--refused]
#include <sys/stat.h>
#include <unistd.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/startup/app.hpp"
#include "desktop/tray/tray.hpp"
#include "engine/engine.hpp"
#include "fakes.hpp"
#include "testhost_support.hpp"

using nlohmann::json;
using namespace qvpn;
using namespace qvpn::desktop;
using namespace qvpn::testhost;
using engine::VpnStatus;

namespace {

struct Host {
  std::string out;
  std::string openvpn;
  std::vector<std::string> libraries;
  bool passive = false;  // a tray host drives the menu; only record the page's events
  bool refused = false;  // the tray host refuses the program's icon
};

Host* g_host = nullptr;

// The test hook: the menu as a user sees it, read from the widgets.
struct MenuRow {
  std::string label;
  bool enabled;
};

GtkTrayUi* tray_ui(App& app) { return dynamic_cast<GtkTrayUi*>(&app.tray()->ui()); }

std::vector<MenuRow> read_menu(App& app) {
  std::vector<MenuRow> rows;
  GList* kids = gtk_container_get_children(GTK_CONTAINER(tray_ui(app)->menu()));
  for (GList* k = kids; k; k = k->next) {
    GtkWidget* w = GTK_WIDGET(k->data);
    const char* label = GTK_IS_MENU_ITEM(w) ? gtk_menu_item_get_label(GTK_MENU_ITEM(w)) : nullptr;
    rows.push_back({label ? label : "<not an item>", static_cast<bool>(gtk_widget_get_sensitive(w))});
  }
  g_list_free(kids);
  return rows;
}

std::string menu_text(const std::vector<MenuRow>& rows) {
  std::string s;
  for (const auto& r : rows) s += r.label + (r.enabled ? "+ " : "- ");
  return s;
}

// Clicks the item with that label (as a tray host's click does).
bool click(App& app, const std::string& label) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(tray_ui(app)->menu()));
  bool found = false;
  for (GList* k = kids; k && !found; k = k->next) {
    GtkWidget* w = GTK_WIDGET(k->data);
    if (GTK_IS_MENU_ITEM(w) && label == gtk_menu_item_get_label(GTK_MENU_ITEM(w))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(w));
      found = true;
    }
  }
  g_list_free(kids);
  return found;
}

std::string enablement(App& app) {
  std::string s;
  for (const auto& r : read_menu(app)) s += r.enabled ? '+' : '-';
  return s;
}

bool file_mode(const std::string& path, mode_t type, mode_t mode, std::string* detail) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    *detail = path + ": " + std::strerror(errno);
    return false;
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "type %o mode %o uid %u", st.st_mode & S_IFMT, st.st_mode & 07777,
                st.st_uid);
  *detail = path + ": " + buf;
  return (st.st_mode & S_IFMT) == type && (st.st_mode & 07777) == mode && st.st_uid == ::geteuid();
}

// Clicks an item, checks the look it sets at once, then waits for its event.
void click_step(Steps& steps, App& app, WebKitWebView* view, std::string label, std::string event,
                std::string look) {
  steps.add("click " + label, [&app, view, label, event, look](auto next) {
    check("item \"" + label + "\" found", click(app, label));
    // The handler ran on the main thread inside the click: the look is there now.
    const std::string got = enablement(app);
    check("after \"" + label + "\" the enablement is " + look + " at once", got == look, got);
    run_js(view,
           "const t0 = Date.now(); const got = await window.qvpnTestHost.waitFor('" + event + "', 1);"
           "return [got, Date.now() - t0];",
           [event, next](json r) {
             check(event + " reached the page with a null payload",
                   r.is_array() && r[0] == json::array({nullptr}), r.dump());
             next();
           });
  });
}

// Closes the window where no tray could bring it back: it must be minimised
// and stay mapped, in the desktop's window list, not hidden.
void close_minimises(Window* main, std::function<void()> then) {
  auto witness = std::make_shared<MinimiseWitness>(main->gtk_window());
  gtk_window_close(main->gtk_window());
  when([witness] { return witness->iconify_requests() > 0 || !witness->mapped(); }, [main, witness, then] {
    check("closing the main window minimises it and leaves it mapped",
          witness->iconify_requests() == 1 && main->visible() && witness->mapped(),
          std::to_string(witness->iconify_requests()) + " requests to iconify, " +
              (witness->mapped() ? "mapped" : "unmapped"));
    then();
  });
}

void build_scenario(App& app, Steps& steps) {
  Window* main = app.shell().window("main");
  WebKitWebView* view = main->view();
  const bool with_library = g_host->libraries.empty() ||
                            g_host->libraries.front().find("does-not-exist") == std::string::npos;

  steps.add("page loaded", [view](auto next) { wait_for_page(view, next); });

  steps.add("listen", [view](auto next) {
    run_js(view,
           "for (const e of ['tray-connect', 'tray-reconnect', 'tray-disconnect', 'tray-open'])"
           " await window.qvpnTestHost.record(e); return 1;",
           [next](json) { next(); });
  });

  steps.add("menu at start", [&app, with_library](auto next) {
    check("the tray was built", app.tray() != nullptr && tray_ui(app) != nullptr);
    // With the usual names, the library the program's packages install
    // (libayatana-appindicator3-1) is the one that loads, also where the
    // older name is there as well.
    if (g_host->libraries.empty()) {
      check("the tray library is the one the program's packages install",
            tray_ui(app)->library() == "libayatana-appindicator3.so.1", tray_ui(app)->library());
    }
    const auto rows = read_menu(app);
    check("five items with their labels and start enablement",
          menu_text(rows) == "Open Quelmar VPN+ Connect+ Reconnect+ Disconnect- Quit+ ",
          menu_text(rows));
    check("the tray icon exists exactly when the library loaded",
          tray_ui(app)->has_icon() == with_library, with_library ? "library expected" : "no library");
    if (with_library) {
      check("the not-connected picture is shown",
            tray_ui(app)->icon_shown() == "quelmar-vpn-tray-not-connected", tray_ui(app)->icon_shown());
      std::string d;
      const std::string dir = tray_temp_dir().string();
      check("the icon directory is a private directory", file_mode(dir, S_IFDIR, 0700, &d), d);
      check("the picture is a private file",
            file_mode(dir + "/quelmar-vpn-tray-not-connected.png", S_IFREG, 0600, &d), d);
    }
    next();
  });

  // Enablement strings list Open, Connect, Reconnect, Disconnect, Quit.
  const std::string idle = "+++-+", busy = "+--++";
  click_step(steps, app, view, "Connect", "tray-connect", busy);
  click_step(steps, app, view, "Disconnect", "tray-disconnect", idle);
  click_step(steps, app, view, "Reconnect", "tray-reconnect", busy);
  click_step(steps, app, view, "Disconnect", "tray-disconnect", idle);

  // The engine reports from its own threads; the refresh arrives through the queue.
  struct Report {
    VpnStatus status;
    std::string look;
    const char* icon;
  };
  for (const Report& r : {Report{VpnStatus::WaitingNetwork, busy, "quelmar-vpn-tray-not-connected"},
                          Report{VpnStatus::Connected, busy, "quelmar-vpn-tray-connected"},
                          Report{VpnStatus::Disconnected, idle, "quelmar-vpn-tray-not-connected"}}) {
    const std::string name = std::string(engine::status_text(r.status));
    steps.add("engine reports " + name, [&app, view, r, name, with_library](auto next) {
      auto e = app.engine();
      std::thread([e, s = r.status] { engine::set_status(*e, s); }).join();
      // A round trip through the bridge: the queue has been drained after it.
      run_js(view, "return await window.qvpnTestHost.run([['vpn_status', {}]]);",
             [&app, r, name, with_library, next](json got) {
               check("vpn_status is " + name,
                     got == json::array({{{"ok", true}, {"value", name}}}), got.dump());
               const std::string look = enablement(app);
               check("after the engine reports " + name + " the enablement is " + r.look,
                     look == r.look, look);
               if (with_library) {
                 check("after the engine reports " + name + " the picture is " + r.icon,
                       tray_ui(app)->icon_shown() == r.icon, tray_ui(app)->icon_shown());
                 std::string d;
                 check("the " + std::string(r.icon) + " picture was written",
                       file_mode(tray_temp_dir().string() + "/" + r.icon + ".png", S_IFREG, 0600, &d), d);
               }
               next();
             });
    });
  }

  steps.add("closing without a tray host minimises, and Open shows the window", [&app, main, view](auto next) {
    check("no tray host shows the tray", !tray_ui(app)->shown_by_host());
    close_minimises(main, [&app, view, main, next] {
      check("item \"Open Quelmar VPN\" found", click(app, "Open Quelmar VPN"));
      check("Open shows the main window", main->visible());
      run_js(view, "return await window.qvpnTestHost.waitFor('tray-open', 1);", [next](json r) {
        check("tray-open reached the page after the window was shown", r == json::array({nullptr}),
              r.dump());
        next();
      });
    });
  });

  steps.add("nothing else reached the page", [view](auto next) {
    run_js(view,
           "const out = {}; for (const e of ['tray-connect', 'tray-reconnect', 'tray-disconnect', 'tray-open'])"
           " out[e] = (await window.qvpnTestHost.stopRecording(e)).length; return out;",
           [next](json r) {
             check("each click reached the page once",
                   r == json{{"tray-connect", 1}, {"tray-reconnect", 1}, {"tray-disconnect", 2},
                             {"tray-open", 1}},
                   r.dump());
             next();
           });
  });

  steps.add("report, then quit", [&app](auto next) {
    write_report(g_host->out);
    // Quit emits tray-quit and ends the process with status 0 (checked by the script).
    std::fprintf(stderr, "[tray-testhost] clicking Quit\n");
    click(app, "Quit");
    next();
  });
}

// The page's tray events, written to page-events.json as they arrive.
void write_page_events(WebKitWebView* view) {
  run_js(view,
         "const out = {}; for (const e of ['tray-connect', 'tray-reconnect', 'tray-disconnect', 'tray-open'])"
         " out[e] = await window.qvpnTestHost.waitFor(e, 0); return out;",
         [view](json r) {
           const std::string tmp = g_host->out + "/page-events.json.tmp";
           std::ofstream(tmp) << r.dump() << "\n";
           std::rename(tmp.c_str(), (g_host->out + "/page-events.json").c_str());
           g_timeout_add(50, [](gpointer v) -> gboolean {
             write_page_events(static_cast<WebKitWebView*>(v));
             return G_SOURCE_REMOVE;
           }, view);
         });
}

// Writes OUT/NAME for the test's tray host, which waits for it.
void tell_host(const std::string& name) { std::ofstream(g_host->out + "/" + name) << "\n"; }

// The close with a tray host hides the window; then the host goes (told
// through the file NAME, the way `how` says) and the window must be mapped
// again, minimised, with the program still running.
void close_then_host_goes(App& app, Steps& steps, const std::string& name, const std::string& how) {
  Window* main = app.shell().window("main");
  WebKitWebView* view = main->view();
  steps.add("a close with a tray host, then " + how, [&app, main, view, name, how](auto next) {
    when([&app] { return tray_ui(app)->shown_by_host(); }, [&app, main, view, name, how, next] {
      check("the tray host shows the tray (before " + how + ")", tray_ui(app)->shown_by_host());
      auto witness = std::make_shared<MinimiseWitness>(main->gtk_window());
      gtk_window_close(main->gtk_window());
      run_js(view, "return 1;", [&app, main, name, how, next, witness](json) {
        check("closing the main window with a tray host hides it (before " + how + ")",
              !main->visible() && !witness->mapped());
        tell_host(name);
        when([&app] { return !tray_ui(app)->shown_by_host(); }, [&app, main, name, how, next, witness] {
          check("the program learns that no host is left after " + how, !tray_ui(app)->shown_by_host());
          when([witness] { return witness->mapped_iconic(); }, [main, name, how, next, witness] {
            check("after " + how + " the window is mapped again, minimised",
                  main->visible() && witness->mapped_iconic(),
                  std::string("visible ") + (main->visible() ? "yes" : "no") + ", mapped " +
                      (witness->mapped() ? "yes" : "no"));
            tell_host("checked-" + name);
            next();
          }, 5000);
        });
      });
    });
  });
}

// The tray host is there but has refused the icon: nothing shows the tray.
void build_refused(App& app, Steps& steps) {
  Window* main = app.shell().window("main");
  WebKitWebView* view = main->view();
  steps.add("page loaded", [view](auto next) { wait_for_page(view, next); });
  steps.add("a close while the tray host refuses the icon minimises the window", [&app, main](auto next) {
    const std::string refused = g_host->out + "/refused";
    when([&app, refused] { return tray_ui(app)->watcher_answered() && ::access(refused.c_str(), F_OK) == 0; },
         [&app, main, next] {
           check("the tray icon exists", tray_ui(app)->has_icon());
           check("the watcher answered", tray_ui(app)->watcher_answered());
           check("the tray counts as not shown", !tray_ui(app)->shown_by_host());
           close_minimises(main, next);
         });
  });
  steps.add("report, then quit", [&app](auto next) {
    write_report(g_host->out);
    click(app, "Quit");
    next();
  });
}

void build_passive(App& app, Steps& steps) {
  Window* main = app.shell().window("main");
  WebKitWebView* view = main->view();
  steps.add("page loaded", [view](auto next) { wait_for_page(view, next); });
  steps.add("record", [view](auto next) {
    run_js(view,
           "for (const e of ['tray-connect', 'tray-reconnect', 'tray-disconnect', 'tray-open'])"
           " await window.qvpnTestHost.record(e); return 1;",
           [view, next](json) {
             write_page_events(view);
             next();
           });
  });
  steps.add("closing with a tray host hides the window, and Open shows it", [&app, main, view](auto next) {
    when([&app] { return tray_ui(app)->shown_by_host(); }, [&app, main, view, next] {
      check("the tray host shows the tray", tray_ui(app)->shown_by_host());
      gtk_window_close(main->gtk_window());
      run_js(view, "return 1;", [main, next, &app](json) {
        check("closing the main window with a tray host hides it", !main->visible());
        show_main(app.shell());
        check("the window comes back", main->visible());
        next();
      });
    });
  });
  // A panel that ends takes the watcher with it; a tray extension switched
  // off leaves the watcher without a host.
  close_then_host_goes(app, steps, "closed-watcher-goes", "the watcher leaves the bus");
  close_then_host_goes(app, steps, "closed-host-goes", "the host unregisters");
  steps.add("report", [](auto next) {
    write_report(g_host->out);
    next();
  });
}

}  // namespace

int main(int argc, char** argv) {
  static Host host;
  g_host = &host;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--out" && i + 1 < argc) host.out = argv[++i];
    else if (a == "--openvpn" && i + 1 < argc) host.openvpn = argv[++i];
    else if (a == "--tray-library" && i + 1 < argc) host.libraries.push_back(argv[++i]);
    else if (a == "--passive") host.passive = true;
    else if (a == "--refused") host.refused = true;
  }
  if (host.out.empty() || host.openvpn.empty()) {
    std::fprintf(stderr, "usage: %s --out DIR --openvpn PATH [--tray-library NAME]\n", argv[0]);
    return 2;
  }
  DesktopOptions opts;
  opts.network = std::make_shared<testing::FakeNetwork>();
  opts.killswitch = std::make_shared<testing::FakeKillSwitch>();
  engine::EngineConfig cfg;
  cfg.openvpn_system_path = host.openvpn;
  opts.engine_config = cfg;
  opts.tray_libraries = host.libraries;
  add_self_test(opts.shell);
  static Steps steps("tray-testhost");
  opts.after_setup = [](App& app) {
    if (g_host->passive) {
      build_passive(app, steps);
    } else if (g_host->refused) {
      build_refused(app, steps);
    } else {
      build_scenario(app, steps);
    }
    steps.start();
  };
  return run_desktop(std::move(opts));
}
