#!/usr/bin/python3
"""A minimal StatusNotifierWatcher with a host, for the tray's D-Bus test.

    tray_watcher.py OUT_DIR

Owns org.kde.StatusNotifierWatcher on the session bus (writes OUT_DIR/watcher-ready
once it does), waits for the program's item to register, then reads and clicks
its menu the way a tray host does (com.canonical.dbusmenu GetLayout and Event),
checks the labels and enablement, the page events the test host records in
OUT_DIR/page-events.json, and finally clicks Quit. Results go to
OUT_DIR/watcher.json. Every wait is bounded.
"""
import json
import os
import sys
import threading
import time

from gi.repository import Gio, GLib

OUT = sys.argv[1]
# The watcher's interface, as the window tests' panel stand-in declares it.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "window"))
from desktop_bus import WATCHER, WATCHER_XML as XML  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = []
registered = threading.Event()
checks = []


def check(name, ok, detail=""):
    checks.append({"name": name, "ok": bool(ok), "detail": str(detail)})


def on_call(conn, sender, path, iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        arg = params.unpack()[0]
        # Items pass either their object path or their bus name.
        service, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
        items.append((service, obj))
        invocation.return_value(None)
        conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                         GLib.Variant("(s)", (service + obj,)))
        registered.set()
    else:
        invocation.return_value(None)


def on_get(conn, sender, path, iface, prop):
    if prop == "RegisteredStatusNotifierItems":
        return GLib.Variant("as", [s + o for s, o in items])
    if prop == "IsStatusNotifierHostRegistered":
        return GLib.Variant("b", True)
    return GLib.Variant("i", 0)


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], on_call, on_get, None)
loop = GLib.MainLoop()


def call(service, path, iface, method, args, reply):
    return bus.call_sync(service, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def menu_rows(service, menu):
    _, layout = call(service, menu, "com.canonical.dbusmenu", "GetLayout",
                     GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
    rows = []
    for child in layout[2]:
        cid, props, _ = child
        if props.get("visible", True) is False:
            continue
        rows.append((cid, props.get("label", ""), props.get("enabled", True), props.get("type", "standard")))
    return rows


def look(rows):
    return "".join("+" if r[2] else "-" for r in rows)


def page_events():
    try:
        with open(os.path.join(OUT, "page-events.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def wait_until(fn, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    return fn()


def click(service, menu, rows, label):
    for cid, lab, _, _ in rows:
        if lab == label:
            call(service, menu, "com.canonical.dbusmenu", "Event",
                 GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), None)
            return True
    return False


def drive():
    try:
        check("the program's item registered with the watcher", registered.wait(30))
        if not items:
            return
        service, obj = items[0]
        props = call(service, obj, "org.freedesktop.DBus.Properties", "GetAll",
                     GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]
        check("the item's id", props.get("Id") == "quelmar-vpn-tray", props.get("Id"))
        check("the item is shown", props.get("Status") == "Active", props.get("Status"))
        icon = props.get("IconName", "")
        check("the icon is the not-connected picture, a file in the private tray-icon directory",
              icon.endswith("/quelmar-vpn-desktop/tray-icon/quelmar-vpn-tray-not-connected.png")
              and os.path.isfile(icon), icon)
        menu = props.get("Menu")
        rows = menu_rows(service, menu)
        check("five plain items in order with their labels",
              [r[1] for r in rows] == ["Open Quelmar VPN", "Connect", "Reconnect", "Disconnect", "Quit"]
              and all(r[3] == "standard" for r in rows), rows)
        check("start enablement", look(rows) == "+++-+", look(rows))
        # Events reach only listeners: click once the page listens.
        check("the page listens", wait_until(lambda: "tray-connect" in page_events(), 30))

        check("Connect clicked through the menu", click(service, menu, rows, "Connect"))
        got = wait_until(lambda: look(menu_rows(service, menu)) == "+--++", 5)
        check("after Connect only Disconnect of the three is enabled", got, look(menu_rows(service, menu)))
        ev = wait_until(lambda: page_events().get("tray-connect") == [None], 10)
        check("tray-connect reached the page", ev, page_events())

        rows = menu_rows(service, menu)
        check("Disconnect clicked through the menu", click(service, menu, rows, "Disconnect"))
        got = wait_until(lambda: look(menu_rows(service, menu)) == "+++-+", 5)
        check("after Disconnect the start enablement is back", got, look(menu_rows(service, menu)))
        ev = wait_until(lambda: page_events().get("tray-disconnect") == [None], 10)
        check("tray-disconnect reached the page", ev, page_events())

        rows = menu_rows(service, menu)
        passed = all(c["ok"] for c in checks)
        with open(os.path.join(OUT, "watcher.json"), "w") as f:
            json.dump({"passed": passed, "checks": checks}, f, indent=2)
        try:
            click(service, menu, rows, "Quit")
        except GLib.Error:
            pass  # the program may end before it answers the click
    except Exception as e:  # noqa: BLE001 - reported as a failed check
        check("no D-Bus error", False, repr(e))
        with open(os.path.join(OUT, "watcher.json"), "w") as f:
            json.dump({"passed": False, "checks": checks}, f, indent=2)
    finally:
        GLib.idle_add(loop.quit)


def acquired(conn, name):
    open(os.path.join(OUT, "watcher-ready"), "w").close()
    threading.Thread(target=drive, daemon=True).start()


Gio.bus_own_name_on_connection(bus, WATCHER, Gio.BusNameOwnerFlags.NONE, acquired, None)
GLib.timeout_add_seconds(90, loop.quit)
loop.run()
