"""The program's top-level window as the X server sees it, and what a window
manager does to it. Under Xvfb there is no window manager, so the close
button's effect is sent the way one sends it: a WM_DELETE_WINDOW client
message (ICCCM), which the toolkit turns into its close request.
"""
import contextlib

from Xlib import X, display, error
from Xlib.protocol import event


class XWindow:
    """The top-level window of process pid (found by its _NET_WM_PID, so a
    window of an earlier program never stands in)."""

    def __init__(self, pid):
        self.pid = pid
        self.dpy = display.Display()
        self.atom = {n: self.dpy.intern_atom(n) for n in (
            "WM_PROTOCOLS", "WM_DELETE_WINDOW", "WM_CLIENT_LEADER", "_NET_WM_PID", "_NET_WM_NAME",
            "UTF8_STRING")}

    def _find(self):
        for w in self.dpy.screen().root.query_tree().children:
            pid, leader = (self._property(w, n) for n in ("_NET_WM_PID", "WM_CLIENT_LEADER"))
            # The toolkit's client leader (an unmapped window that names
            # itself) carries the pid and the close protocol too.
            if pid is None or self.pid not in pid.value or leader is None or w.id in leader.value:
                continue
            with contextlib.suppress(error.BadWindow):
                if self.atom["WM_DELETE_WINDOW"] in (w.get_wm_protocols() or []) and \
                        not w.get_attributes().override_redirect:
                    return w
        return None

    def _describe(self):
        rows = []
        for w in self.dpy.screen().root.query_tree().children:
            with contextlib.suppress(error.BadWindow):
                pid, leader = (self._property(w, n) for n in ("_NET_WM_PID", "WM_CLIENT_LEADER"))
                rows.append((hex(w.id), pid and list(pid.value), leader and [hex(v) for v in leader.value],
                             w.get_wm_class(), w.get_attributes().map_state))
        return rows

    def _property(self, w, name):
        """A window's property; None also when another client's window went meanwhile."""
        try:
            return w.get_full_property(self.atom[name], X.AnyPropertyType)
        except error.BadWindow:
            return None

    def window(self):
        w = self._find()
        if w is None:
            raise LookupError(f"no top-level window of process {self.pid} among {self._describe()}")
        return w

    def shown(self):
        """True while the window is mapped (a hidden window is unmapped)."""
        w = self._find()
        return w is not None and w.get_attributes().map_state == X.IsViewable

    def title(self):
        prop = self.window().get_full_property(self.atom["_NET_WM_NAME"], self.atom["UTF8_STRING"])
        return bytes(prop.value).decode("utf-8", "replace") if prop is not None else None

    def close(self):
        """What the window manager sends when the user clicks the close button."""
        w = self.window()
        msg = event.ClientMessage(window=w, client_type=self.atom["WM_PROTOCOLS"],
                                  data=(32, [self.atom["WM_DELETE_WINDOW"], X.CurrentTime, 0, 0, 0]))
        w.send_event(msg, event_mask=X.NoEventMask)
        self.dpy.flush()

    def end(self):
        self.dpy.close()
