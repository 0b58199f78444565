#!/usr/bin/python3
"""A WebKitGTK page at the program's origin, qvpn://app, registered as the
program's shell registers it (a secure scheme that takes part in CORS), calls
the provider stand-in the way the web UI does: one-click registration, the
home data and the server list with the bearer token, and a profile. Prints
one JSON line with what the page saw.

  webview_fetch.py API_BASE_URL"""
import json
import sys
import urllib.parse

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gio, GLib, Gtk, WebKit2  # noqa: E402

API = sys.argv[1]
PAGE = """<!doctype html><html><head><title>start</title></head><body><script>
const api = %s;
const json = {"Content-Type": "application/json"};
async function call(method, path, token, body) {
  const headers = token ? {...json, Authorization: "Bearer " + token} : json;
  const r = await fetch(api + path, {method, headers, body});
  return {status: r.status, body: await r.json()};
}
(async () => {
  const out = {secure: window.isSecureContext};
  try {
    // Only what the checks need: a window title is short.
    const reg = await call("POST", "/logincontroller/register/withaccountnumber", null, "{}");
    out.registration = {status: reg.status, code: reg.body.response_code};
    const token = reg.body.token;
    const home = await call("POST", "/dashboardcontroller/home", token, "{}");
    out.home = {status: home.status, subscription: home.body.subscription};
    const servers = await call("GET", "/vpncontroller/server-list", token);
    out.servers = {status: servers.status, count: servers.body.length};
    const profile = await fetch(servers.body.find(s => s.config_url).config_url);
    out.profile = {status: profile.status, remote: /^remote 198\.18\./m.test(await profile.text())};
  } catch (e) {
    out.error = String(e);
  }
  document.title = "done:" + encodeURIComponent(JSON.stringify(out));
})();
</script></body></html>""" % json.dumps(API)


def serve(req, _):
    data = PAGE.encode()
    req.finish(Gio.MemoryInputStream.new_from_data(data), len(data), "text/html")


context = WebKit2.WebContext.get_default()
context.register_uri_scheme("qvpn", serve, None)
security = context.get_security_manager()
security.register_uri_scheme_as_secure("qvpn")
security.register_uri_scheme_as_cors_enabled("qvpn")

window = Gtk.Window()
view = WebKit2.WebView()
window.add(view)
result = {"error": "the page did not finish in time"}


def on_title(v, _):
    title = v.get_title() or ""
    if title.startswith("done:"):
        result.clear()
        result.update(json.loads(urllib.parse.unquote(title[5:])))
        Gtk.main_quit()


view.connect("notify::title", on_title)
view.load_uri("qvpn://app/index.html")
window.show_all()
GLib.timeout_add_seconds(40, Gtk.main_quit)
Gtk.main()
print(json.dumps(result), flush=True)
