"""A small W3C WebDriver client for WebKitGTK's driver (WebKitWebDriver).

The driver is attached to a program that is already running with its remote
inspector on a loopback port (WEBKIT_INSPECTOR_SERVER) and automation allowed;
clicks and keys go through WebKit's automation, which hands the window real
pointer and key events. Script execution is used only to read what the page
shows, never to act in its place.
"""
import json
import os
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class WebDriverError(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def xpath_literal(text):
    """An XPath string literal for any text (quotes of both kinds included)."""
    if "'" not in text:
        return "'" + text + "'"
    if '"' not in text:
        return '"' + text + '"'
    return "concat(" + ", \"'\", ".join("'" + part + "'" for part in text.split("'")) + ")"


class Element:
    def __init__(self, session, ref):
        self.session = session
        self.ref = ref

    def _path(self, tail=""):
        return f"/element/{self.ref}{tail}"

    def click(self, timeout=10.0):
        """A pointer click in the element's middle. While it is still moving
        into place (an opening group, a sheet sliding in) or covered, the click
        is tried again, as a person would."""
        end = time.monotonic() + timeout
        while True:
            try:
                self.session.call("POST", self._path("/click"), {})
                return
            except WebDriverError as e:
                if not any(k in str(e) for k in ("not interactable", "click intercepted")) \
                        or time.monotonic() > end:
                    raise
            time.sleep(0.2)

    def send_keys(self, text):
        self.session.call("POST", self._path("/value"), {"text": text})

    @property
    def text(self):
        return self.session.call("GET", self._path("/text"))

    def attribute(self, name):
        return self.session.call("GET", self._path(f"/attribute/{name}"))

    def property(self, name):
        return self.session.call("GET", self._path(f"/property/{name}"))

    def enabled(self):
        return self.session.call("GET", self._path("/enabled"))

    def displayed(self):
        return self.session.call("GET", self._path("/displayed"))


class Session:
    """One WebDriver session on the program's window."""

    def __init__(self, driver_url):
        self.base = driver_url
        self.id = None
        self.status_logged = None  # what the scenario log last said the page showed

    def _request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"{}")
        except urllib.error.HTTPError as e:
            payload = json.loads(e.read() or b"{}")
            value = payload.get("value") or {}
            raise WebDriverError(f"{method} {path}: {value.get('error')}: {value.get('message')}") from None
        return payload.get("value")

    def start(self, timeout=60):
        value = self._request("POST", "/session",
                              {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {}}}}, timeout)
        self.id = value["sessionId"]
        return value["capabilities"]

    def call(self, method, path, body=None, timeout=60):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    def end(self):
        if self.id is not None:
            try:
                self._request("DELETE", f"/session/{self.id}", timeout=10)
            except (OSError, WebDriverError):
                pass
            self.id = None

    # -- reading --
    @property
    def url(self):
        return self.call("GET", "/url")

    def read(self, script, *args):
        """The value of a script over the page (reading only)."""
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def find_all(self, css=None, xpath=None):
        using, value = ("css selector", css) if css is not None else ("xpath", xpath)
        found = self.call("POST", "/elements", {"using": using, "value": value})
        return [Element(self, e[ELEMENT]) for e in found]

    def wait(self, what, condition, timeout=20.0, poll=0.1):
        """Polls condition() until it returns something true; its value."""
        end = time.monotonic() + timeout
        last_error = None
        while True:
            try:
                value = condition()
                if value:
                    return value
            except WebDriverError as e:  # a node replaced while it was read
                last_error = e
            if time.monotonic() > end:
                detail = f" (last error: {last_error})" if last_error else ""
                raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}{detail}; "
                                   f"the page is at {self.url}")
            time.sleep(poll)

    def element(self, css=None, xpath=None, timeout=20.0, shown=True):
        """The first matching element, once there is one (shown, by default)."""
        def first():
            for e in self.find_all(css=css, xpath=xpath):
                if not shown or e.displayed():
                    return e
            return None
        return self.wait(css or xpath, first, timeout)

    def button(self, text, timeout=20.0):
        """A shown, enabled button (or link) whose visible text is text."""
        lit = xpath_literal(text)
        xp = f"//*[(self::button or self::a) and normalize-space()={lit}]"

        def ready():
            for e in self.find_all(xpath=xp):
                if e.displayed() and e.enabled():
                    return e
            return None
        return self.wait(f"a button '{text}'", ready, timeout)

    def alert_text(self):
        """The text of the page's open alert, or None while there is none."""
        try:
            return self.call("GET", "/alert/text")
        except WebDriverError as e:
            if "no such alert" in str(e):
                return None
            raise

    def accept_alert(self):
        """Presses the open alert's OK, as the user would."""
        self.call("POST", "/alert/accept", {})



class Driver:
    """WebKitWebDriver attached to one running program's inspector port."""

    def __init__(self, inspector_port, log_path):
        self.port = free_port()
        self.log = open(log_path, "ab")
        self.proc = subprocess.Popen(
            ["WebKitWebDriver", f"--port={self.port}", f"--target=127.0.0.1:{inspector_port}"],
            stdout=self.log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{self.port}"
        end = time.monotonic() + 20
        while True:
            try:
                with urllib.request.urlopen(self.url + "/status", timeout=2) as r:
                    if json.loads(r.read()).get("value", {}).get("ready") is not None:
                        break
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > end:
                raise RuntimeError("WebKitWebDriver did not start; see " + log_path)
            time.sleep(0.1)

    def session(self, timeout=30.0):
        """A session on the program's window; retried while the program's
        inspector is not listening yet."""
        end = time.monotonic() + timeout
        while True:
            s = Session(self.url)
            try:
                s.start(max(1.0, min(60.0, end - time.monotonic())))
                return s
            except (WebDriverError, OSError) as e:
                if time.monotonic() > end:
                    raise RuntimeError(f"no WebDriver session on the program: {e}") from None
            time.sleep(0.3)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


def inspector_env(port):
    env = dict(os.environ)
    env["WEBKIT_INSPECTOR_SERVER"] = f"127.0.0.1:{port}"
    return env
