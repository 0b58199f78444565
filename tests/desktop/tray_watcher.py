#!/usr/bin/python3
"""A minimal StatusNotifierWatcher with a host, for the tray's D-Bus test.

    tray_watcher.py OUT_DIR [--refuse]

Owns org.kde.StatusNotifierWatcher on the session bus through the window tests'
panel stand-in (writes OUT_DIR/watcher-ready once it does), waits for the
program's item to register, then reads and clicks its menu the way a tray host
does, checks the labels and enablement, the page events the test host records in
OUT_DIR/page-events.json, leaves and unregisters as the test host's closes ask
(files in OUT_DIR), and finally clicks Quit. Results go to
OUT_DIR/watcher.json. Every wait is bounded.

With --refuse it says a host is registered but refuses the program's item, as
a tray that does not take the icon: it writes OUT_DIR/refused once it has
refused a registration, and waits for the program's report (the program then
quits by itself).
"""
import json
import os
import sys


OUT = sys.argv[1]
REFUSE = sys.argv[2:] == ["--refuse"]
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e", "window"))
from desktop_bus import DesktopBus  # noqa: E402
from harness import wait_until  # noqa: E402

checks = []


def check(name, ok, detail=""):
    checks.append({"name": name, "ok": bool(ok), "detail": str(detail)})


def write_results():
    with open(os.path.join(OUT, "watcher.json"), "w") as f:
        json.dump({"passed": all(c["ok"] for c in checks), "checks": checks}, f, indent=2)


def look(rows):
    return "".join("+" if r[2] else "-" for r in rows)


def page_events():
    try:
        with open(os.path.join(OUT, "page-events.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


def settles(what, condition, seconds):
    try:
        return wait_until(what, condition, seconds, poll=0.05)
    except TimeoutError:
        return False


def clicked(desktop, label):
    try:
        desktop.tray_click(label)
        return True
    except AssertionError as e:  # no such item, or not enabled
        print(e, flush=True)
        return False


def registered(desktop):
    try:
        return bool(desktop.tray_item(30))
    except TimeoutError:
        return False


def drive(desktop):
    props = desktop.tray_properties()
    check("the item's id", props.get("Id") == "quelmar-vpn-tray", props.get("Id"))
    check("the item is shown", props.get("Status") == "Active", props.get("Status"))
    icon = props.get("IconName", "")
    check("the icon is the not-connected picture, a file in the private tray-icon directory",
          icon.endswith("/quelmar-vpn-desktop/tray-icon/quelmar-vpn-tray-not-connected.png")
          and os.path.isfile(icon), icon)
    rows = desktop.tray_menu()
    check("five plain items in order with their labels",
          [r[1] for r in rows] == ["Open Quelmar VPN", "Connect", "Reconnect", "Disconnect", "Quit"]
          and all(r[3] == "standard" for r in rows), rows)
    check("start enablement", look(rows) == "+++-+", look(rows))
    # Events reach only listeners: click once the page listens.
    check("the page listens", settles("the page's listeners", lambda: "tray-connect" in page_events(), 30))

    for label, after, what in (("Connect", "+--++", "after Connect only Disconnect of the three is enabled"),
                               ("Disconnect", "+++-+", "after Disconnect the start enablement is back")):
        check(f"{label} clicked through the menu", clicked(desktop, label))
        got = settles(f"the menu's {after} look", lambda: look(desktop.tray_menu()) == after, 5)
        check(what, got, look(desktop.tray_menu()))
        event = f"tray-{label.lower()}"
        got = settles(event, lambda: page_events().get(event) == [None], 10)
        check(f"{event} reached the page", got, page_events())


def wait_file(name, seconds=60):
    return settles(name, lambda: os.path.exists(os.path.join(OUT, name)), seconds)


def host_goes(desktop):
    """The program hides its window at a close while this host shows the
    tray, and must map it again when the host goes: first the watcher leaves
    the bus and comes back, then the host unregisters."""
    check("the program closed its window before the watcher left", wait_file("closed-watcher-goes"))
    desktop.watcher_leaves()
    check("the program checked its window after the watcher left", wait_file("checked-closed-watcher-goes"))
    desktop.watcher_returns()
    check("the program's item registered again with the watcher", registered(desktop))
    check("the program closed its window before the host unregistered", wait_file("closed-host-goes"))
    desktop.host_unregisters()


def refuse():
    desktop = DesktopBus(notifications=False, refuse_items=True)
    open(os.path.join(OUT, "watcher-ready"), "w").close()
    try:
        got = settles("a registration refused", lambda: desktop.refused > 0, 30)
        check("the program's item asked to register and was refused", got, f"registrations refused: {desktop.refused}")
        if got:
            open(os.path.join(OUT, "refused"), "w").close()
        check("the program reported its close", wait_file("report.json"))
        check("no item is registered", desktop.items == [], desktop.items)
        write_results()
    finally:
        desktop.stop()


def main():
    desktop = DesktopBus(notifications=False)
    open(os.path.join(OUT, "watcher-ready"), "w").close()
    try:
        item = registered(desktop)
        check("the program's item registered with the watcher", item)
        if item:
            try:
                drive(desktop)
                host_goes(desktop)
            except Exception as e:  # noqa: BLE001 - reported as a failed check
                check("no D-Bus error", False, repr(e))
        write_results()
        if item:
            # The program checks its own close behaviour with this host; its
            # report comes before Quit ends it.
            settles("the program's report", lambda: os.path.exists(os.path.join(OUT, "report.json")), 30)
            clicked(desktop, "Quit")  # DesktopBus bears the program ending before it answers
    except Exception as e:  # noqa: BLE001 - the program then stays up and the test says so
        print(f"Quit not clicked: {e!r}", flush=True)
    finally:
        desktop.stop()


refuse() if REFUSE else main()
