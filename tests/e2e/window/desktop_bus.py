"""The desktop's side of the session bus for the window tests: a tray host
(org.kde.StatusNotifierWatcher that reads and clicks the program's menu the way
a panel does) and a notification server that records every notice. Both stand
in for the desktop environment, which is not part of the program.

Runs a GLib main loop on a thread of its own; every call is bounded. A test that
needs only the tray leaves the notification server out.
"""
import threading
import time

from gi.repository import Gio, GLib

WATCHER = "org.kde.StatusNotifierWatcher"
WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
<method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
<method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
<property name="RegisteredStatusNotifierItems" type="as" access="read"/>
<property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
<property name="ProtocolVersion" type="i" access="read"/>
<signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
<signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
<signal name="StatusNotifierHostRegistered"/>
<signal name="StatusNotifierHostUnregistered"/>
</interface></node>"""

NOTIFICATIONS = "org.freedesktop.Notifications"
NOTIFICATIONS_XML = """<node><interface name="org.freedesktop.Notifications">
<method name="Notify">
  <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
  <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
  <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
</method>
<method name="CloseNotification"><arg type="u" direction="in"/></method>
<method name="GetCapabilities"><arg type="as" direction="out"/></method>
<method name="GetServerInformation">
  <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
  <arg type="s" direction="out"/>
</method>
<signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
<signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
</interface></node>"""


class DesktopBus:
    """tray: stand in for a panel's tray host too; on_notice: called with
    each notice as it arrives (on the bus's thread); refuse_items: the
    watcher answers that a host is registered but refuses every item's
    registration (a tray that does not take the program's icon)."""

    def __init__(self, notifications=True, tray=True, on_notice=None, refuse_items=False):
        self.bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        self.items = []  # (bus name, object path) of registered tray items
        self.notices = []  # {"app", "summary", "body"} in the order received
        self._on_notice = on_notice
        self._lock = threading.Lock()
        self._owned = threading.Event()
        self._names = ((WATCHER,) if tray else ()) + ((NOTIFICATIONS,) if notifications else ())
        self._owned_count = 0
        self._owner_ids = {}  # bus name -> the id of its ownership
        self._host = True  # whether a host shows the watcher's items
        self._refuse_items = refuse_items
        self.refused = 0  # registrations refused
        self.loop = GLib.MainLoop()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._owned.wait(20):
            raise RuntimeError(f"the desktop's bus names were not granted: {', '.join(self._names)}")

    def _run(self):
        if WATCHER in self._names:
            watcher = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML).interfaces[0]
            self.bus.register_object("/StatusNotifierWatcher", watcher, self._on_watcher_call,
                                     self._on_watcher_get, None)
        if NOTIFICATIONS in self._names:
            notifications = Gio.DBusNodeInfo.new_for_xml(NOTIFICATIONS_XML).interfaces[0]
            self.bus.register_object("/org/freedesktop/Notifications", notifications,
                                     self._on_notifications_call, None, None)
        for name in self._names:
            self._own(name)
        self.loop.run()

    def _own(self, name):
        self._owner_ids[name] = Gio.bus_own_name_on_connection(self.bus, name, Gio.BusNameOwnerFlags.NONE,
                                                               self._on_acquired, None)

    def _on_acquired(self, conn, name):
        self._owned_count += 1
        if self._owned_count == len(self._names):
            self._owned.set()

    def _on_watcher_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "RegisterStatusNotifierItem" and self._refuse_items:
            with self._lock:
                self.refused += 1
            invocation.return_dbus_error("org.freedesktop.DBus.Error.AccessDenied", "this tray takes no items")
            return
        if method == "RegisterStatusNotifierItem":
            arg = params.unpack()[0]
            # Items pass either their object path or their bus name.
            service, obj = (sender, arg) if arg.startswith("/") else (arg, "/StatusNotifierItem")
            with self._lock:
                self.items = [i for i in self.items if i[0] != service] + [(service, obj)]
            conn.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierItemRegistered",
                             GLib.Variant("(s)", (service + obj,)))
        invocation.return_value(None)

    def _on_watcher_get(self, conn, sender, path, iface, prop):
        if prop == "RegisteredStatusNotifierItems":
            with self._lock:
                return GLib.Variant("as", [s + o for s, o in self.items])
        if prop == "IsStatusNotifierHostRegistered":
            return GLib.Variant("b", self._host)
        return GLib.Variant("i", 0)

    def _on_notifications_call(self, conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, _, _, summary, body, _, _, _ = params.unpack()
            with self._lock:
                self.notices.append({"app": app, "summary": summary, "body": body})
                number = len(self.notices)
            if self._on_notice:
                self._on_notice(self.notices[-1])
            invocation.return_value(GLib.Variant("(u)", (number,)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("e2e", "tests", "1", "1.2")))
        else:
            invocation.return_value(None)

    # -- the tray, as a panel sees it --
    def _call(self, service, path, iface, method, args, reply):
        out = self.bus.call_sync(service, path, iface, method, args,
                                 GLib.VariantType(reply) if reply else None,
                                 Gio.DBusCallFlags.NONE, 5000, None)
        return out.unpack() if out is not None else None

    def tray_item(self, timeout=30.0):
        """(bus name, object path) of the program's item once it registered."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                for service, obj in reversed(self.items):
                    try:
                        self._call(service, obj, "org.freedesktop.DBus.Properties", "Get",
                                   GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", "Id")), "(v)")
                        return service, obj
                    except GLib.Error:
                        continue  # an item of an instance that has ended
            time.sleep(0.1)
        raise TimeoutError("the program's tray item did not register")

    def tray_properties(self):
        service, obj = self.tray_item()
        return self._call(service, obj, "org.freedesktop.DBus.Properties", "GetAll",
                          GLib.Variant("(s)", ("org.kde.StatusNotifierItem",)), "(a{sv})")[0]

    def tray_icon(self):
        """The file name of the tray's current picture."""
        return self.tray_properties().get("IconName", "")

    def tray_menu(self):
        """[(id, label, enabled, type)] of the menu's shown rows, separators included
        (type "separator"; a plain item's type is "standard")."""
        service, _ = self.tray_item()
        menu = self.tray_properties()["Menu"]
        _, layout = self._call(service, menu, "com.canonical.dbusmenu", "GetLayout",
                               GLib.Variant("(iias)", (0, -1, [])), "(u(ia{sv}av))")
        rows = []
        for cid, props, _ in layout[2]:
            if props.get("visible", True) is False:
                continue
            rows.append((cid, props.get("label", ""), props.get("enabled", True), props.get("type", "standard")))
        return rows

    def tray_items(self):
        """The menu's shown rows without its separators."""
        return [row for row in self.tray_menu() if row[3] != "separator"]

    def tray_enabled(self):
        """{label: enabled} of the menu."""
        return {label: enabled for _, label, enabled, _ in self.tray_items()}

    def tray_click(self, label):
        """Clicks a menu item as a panel does (the item must be enabled)."""
        service, _ = self.tray_item()
        menu = self.tray_properties()["Menu"]
        for cid, lab, enabled, _ in self.tray_items():
            if lab == label:
                if not enabled:
                    raise AssertionError(f"the tray's '{label}' is not enabled")
                try:
                    self._call(service, menu, "com.canonical.dbusmenu", "Event",
                               GLib.Variant("(isvu)", (cid, "clicked", GLib.Variant("s", ""), 0)), None)
                except GLib.Error:
                    if label != "Quit":  # the program may end before it answers
                        raise
                return
        raise AssertionError(f"the tray has no item '{label}'")

    # -- the tray host going and coming back --
    def _on_loop(self, fn):
        """Runs fn on the bus's thread and waits for it."""
        done = threading.Event()

        def run():
            fn()
            done.set()
            return GLib.SOURCE_REMOVE
        GLib.idle_add(run)
        if not done.wait(10):
            raise TimeoutError("the desktop's bus thread did not answer")

    def host_unregisters(self):
        """The host goes and the watcher stays (a tray extension switched off)."""
        def run():
            self._host = False
            self.bus.emit_signal(None, "/StatusNotifierWatcher", WATCHER, "StatusNotifierHostUnregistered", None)
        self._on_loop(run)

    def watcher_leaves(self):
        """The watcher's name leaves the bus (a panel that ends, watcher and host in one)."""
        self._on_loop(lambda: Gio.bus_unown_name(self._owner_ids.pop(WATCHER)))

    def watcher_returns(self):
        """The watcher is back with its host; items register with it anew."""
        def run():
            with self._lock:
                self.items = []
            self._host = True
            self._own(WATCHER)
        self._on_loop(run)

    def notices_since(self, count):
        with self._lock:
            return list(self.notices[count:])

    def notice_count(self):
        with self._lock:
            return len(self.notices)

    def stop(self):
        GLib.idle_add(self.loop.quit)
        self._thread.join(5)
