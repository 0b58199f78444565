"""What the window scenarios share: the running program, the WebDriver session
on its window, the desktop's bus (tray host, notification server), the secret
store, the provider stand-in's control socket and screenshots.

Runs inside the provider world's client network namespace, in a private
session bus and an Xvfb display of its own (window_e2e.sh sets that up), as
root: the program and its OpenVPN then make their tunnel in the namespace only.
"""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

ROOT = os.path.abspath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(1, os.path.join(ROOT, "tests", "provider"))

import standin  # noqa: E402
from desktop_bus import DesktopBus  # noqa: E402
from keyring_daemon import keyring  # noqa: E402
from polling import wait_until  # noqa: E402,F401 - the scenarios' waits come from here too
from webdriver import Driver, WebDriverError, free_port, inspector_env  # noqa: E402

SCREENSHOT = os.path.join(ROOT, "scripts", "lib", "screenshot.py")

READY_LINE = "registered for autostart?"


def log(text):
    print(f"== {text}", flush=True)


def end_group(pgid, grace=5.0):
    """SIGTERM to what is left of a process group, SIGKILL after the grace."""
    def signal_group(sig):
        try:
            os.killpg(pgid, sig)
            return True
        except ProcessLookupError:
            return False
    if not signal_group(signal.SIGTERM):
        return
    end = time.monotonic() + grace
    while signal_group(0):
        if time.monotonic() > end:
            signal_group(signal.SIGKILL)
            return
        time.sleep(0.1)


class World:
    """The provider stand-in and the world's facts, from window_e2e.sh."""

    def __init__(self):
        self.ctl_socket = os.environ["WORLD_CTL"]
        self.log_path = os.environ["WORLD_LOG"]
        self.probe = os.environ["WORLD_PROBE_ENDPOINT"]
        self.api = os.environ["WORLD_API_BASE_URL"]
        # The client's link (the program's namespace is this process's own):
        # its default route's gateway, the other gateway on the same link,
        # and the server namespace's end of it.
        self.gateway = os.environ.get("E2E_SERVER_IP")
        self.gateway_b = os.environ.get("WORLD_GATEWAY_B")
        self.link = os.environ.get("WORLD_VETH_CLIENT")
        self.server_ns = os.environ.get("WORLD_NS_SERVER")
        self.server_link = os.environ.get("WORLD_VETH_SERVER")
        # With an update offered: the world's AppImage that runs the program,
        # and the file its installed release writes a line to at each start.
        self.appimage = os.environ.get("WORLD_APPIMAGE") or None
        self.update_marker = os.environ.get("WORLD_UPDATE_MARKER") or None

    def ctl(self, *args):
        answer = standin.control(self.ctl_socket, args)
        if not answer.get("ok"):
            raise RuntimeError(f"stand-in control {' '.join(map(str, args))}: {answer}")
        return answer

    def accounts(self):
        return self.ctl("accounts")["accounts"]

    def offer_update_after_sign_in(self, out):
        """The world's own arming of the update offer, as the display run
        starts it (world_offer_update_after_sign_in): it turns the offer on
        once the next sign-in's arrival has checked for updates (what the
        stand-in logs from now on: earlier scenarios signed in too), and says
        so in the file out. Returns the running job."""
        world_lib = os.path.join(ROOT, "tests", "provider", "world_lib.sh")
        after = len(self.log_lines()) + 1
        with open(out, "ab") as said:
            proc = subprocess.Popen(
                ["bash", "-c", 'source "$1"; WORLD_LOG="$2" WORLD_CTL="$3"; world_offer_update_after_sign_in "$4"',
                 "_", world_lib, self.log_path, self.ctl_socket, str(after)],
                stdout=said, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        return Job(proc)

    def log_lines(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()


def _ready(proc, log_path):
    if proc.poll() is not None:
        raise RuntimeError(f"the program ended with {proc.returncode} before its set-up; see {log_path}")
    with open(log_path, encoding="utf-8", errors="replace") as f:
        return READY_LINE in f.read()


class Program:
    """One run of the program (the e2e build: automation allowed) with a
    WebDriver session on its window: attached to its running process proc,
    whose output goes to log_path. start() starts one."""

    def __init__(self, run, number, proc, inspector, log_path, session_timeout=30.0):
        self.run = run
        self.number = number
        self.proc = proc
        self.inspector = inspector
        self.log_path = log_path
        self.closed = False
        self.driver = Driver(self.inspector, os.path.join(run.out, f"webdriver-{self.number}.log"))
        self.page = self.driver.session(timeout=session_timeout)

    @classmethod
    def start(cls, run, extra_args=(), env=None, executable=None):
        inspector = free_port()
        number = run.next_program_number()
        log_path = os.path.join(run.out, f"program-{number}.log")
        args = [executable or run.program, "--probe", run.world.probe, *extra_args]
        program_env = inspector_env(inspector)
        program_env.update(HOME=run.home, XDG_CONFIG_HOME=os.path.join(run.home, ".config"),
                           XDG_DATA_HOME=os.path.join(run.home, ".local", "share"),
                           XDG_CACHE_HOME=os.path.join(run.home, ".cache"))
        program_env.update(env or {})
        with open(log_path, "ab") as output:
            proc = subprocess.Popen(args, stdout=output, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    env=program_env, start_new_session=True)
        log(f"program {number} started (pid {proc.pid}), output in {log_path}")
        wait_until("the program's set-up", lambda: _ready(proc, log_path), timeout=90)
        return cls(run, number, proc, inspector, log_path)

    def output(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def events(self):
        """[(event, text)] the engine sent the page so far, in order (the test
        build writes each to its output as "event NAME JSON")."""
        found = []
        for line in self.output().splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0] == "event":
                with contextlib.suppress(ValueError):
                    found.append((parts[1], json.loads(parts[2])))
        return found

    def logged(self, text):
        """Whether the engine sent the page the log line text."""
        return ("vpn-log", text) in self.events()

    def alive(self):
        return self.proc.poll() is None

    def wait_exit(self, timeout=30.0):
        wait_until("the program's end", lambda: not self.alive(), timeout)
        self._close()

    def _close(self):
        self.page.end()
        self.driver.stop()
        self.closed = True

    def stop(self):
        """Ends the program as the desktop's session end does (SIGTERM), then
        its whole process group if it lingers. A program ended so does no
        clean-up of its own: what it started and left in its group (a running
        OpenVPN) is ended too, so that the next scenario finds no tunnel."""
        if self.alive():
            with contextlib.suppress(ProcessLookupError):
                os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                with contextlib.suppress(ProcessLookupError):
                    os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        end_group(self.proc.pid)
        if not self.closed:
            self._close()


class Job:
    """A helper process of a scenario (not the program), ended with it."""

    def __init__(self, proc):
        self.proc = proc

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        end_group(self.proc.pid)
        with contextlib.suppress(subprocess.TimeoutExpired):
            self.proc.wait(5)


class Adopted:
    """The part of subprocess.Popen the harness uses, for a process that is
    not our child."""

    def __init__(self, pid):
        self.pid = pid
        self.returncode = None

    def poll(self):
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            state = "X"
        return None if state not in ("Z", "X") else 0

    def wait(self, timeout=None):
        try:
            wait_until(f"process {self.pid} to end", lambda: self.poll() is not None, timeout or 3600)
        except TimeoutError:
            raise subprocess.TimeoutExpired(f"process {self.pid}", timeout) from None
        return 0


class Checker:
    """Checks, recorded and asserted, and screenshots into the folder out."""

    def __init__(self, out):
        self.out = out
        self.checks = []

    def check(self, name, ok, detail=""):
        self.checks.append({"name": name, "ok": bool(ok), "detail": str(detail)})
        log(("ok   " if ok else "FAIL ") + name + (f": {detail}" if detail and not ok else ""))
        if not ok:
            raise AssertionError(f"{name}: {detail}")

    def check_until(self, name, observe, ok, timeout=20.0, poll=0.1):
        """The check of what a step was for, given time to come true:
        observe() is read until ok() holds for what it returns. Recorded and
        asserted as check() does; when it never held, the failure says what
        was seen last. Returns what was seen."""
        end = time.monotonic() + timeout
        while True:
            try:
                seen = observe()
            except WebDriverError as e:  # a node replaced while it was read
                seen = f"(not readable: {e})"
            else:
                if ok(seen):
                    self.check(name, True)
                    return seen
            if time.monotonic() > end:
                self.check(name, False, f"after {timeout:.0f} s: {seen!r}")
            time.sleep(poll)

    def screenshot(self, name, program, rect=None):
        """The real window as the X server shows it. rect: the window's place
        taken earlier, for moments when the driver must not be asked (an open
        alert would be dismissed by it)."""
        path = os.path.join(self.out, f"{name}.png")
        rect = rect or program.page.call("GET", "/window/rect")
        return self._shoot(path, [str(int(rect[k])) for k in ("x", "y", "width", "height")])

    def screenshot_screen(self, name):
        """The whole X screen, for the moments when the window is not on it."""
        return self._shoot(os.path.join(self.out, f"{name}.png"), [])

    def _shoot(self, path, geometry):
        r = subprocess.run([sys.executable, SCREENSHOT, path, *geometry], capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(f"screenshot {os.path.basename(path)}: {r.stderr.strip()}")
        log(f"screenshot {path}")
        return path


class Run(Checker):
    """One scenario group: its output folder, world, desktop bus and programs."""

    def __init__(self, program, out, desktop):
        super().__init__(out)
        self.program = program
        # Each group starts as a new user: a home, a keyring and a page
        # storage of its own.
        self.home = os.path.join(out, "home")
        os.makedirs(self.home, exist_ok=True)
        self.world = World()
        self._programs = 0
        self.live = []
        # Helper processes (Job) that end with the group.
        self.jobs = []
        keyring(self.home)
        self.desktop = desktop

    def next_program_number(self):
        self._programs += 1
        return self._programs

    def start_program(self, *extra_args, env=None, executable=None):
        """The program, or another executable that runs it (the world's
        AppImage), with a WebDriver session on its window."""
        p = Program.start(self, extra_args, env, executable)
        self.live.append(p)
        return p

    def adopt_restarted(self, previous, pid):
        """The process that program `previous` restarted itself as (a
        restart starts the program anew and the first process ends): the
        same inspector port and output file, a new WebDriver session."""
        number = self.next_program_number()
        log(f"program {number}: the restarted process {pid}, output in {previous.log_path}")
        p = Program(self, number, Adopted(pid), previous.inspector, previous.log_path, session_timeout=90)
        self.live.append(p)
        return p

    def finish(self):
        for p in self.live + self.jobs:
            with contextlib.suppress(Exception):
                p.stop()


SECRET_KEYS = ("bearer_token", "account_number", "quelmar_vpn_username", "quelmar_vpn_password")


def read_secrets():
    """{key: text or None} of the program's items in the session bus's secret
    store, read through the Secret Service as any other client would."""
    import gi
    gi.require_version("Secret", "1")
    from gi.repository import Secret
    # Each run replaces the keyring daemon: a service proxy kept from an
    # earlier one would name a bus peer that has gone.
    Secret.Service.disconnect()
    schema = Secret.Schema.new("org.quelmarsecurity.vpn.desktop.Secret", Secret.SchemaFlags.NONE,
                               {"key": Secret.SchemaAttributeType.STRING})
    return {k: Secret.password_lookup_sync(schema, {"key": k}, None) for k in SECRET_KEYS}


def store_file(run):
    """The page's store file in the run's home, parsed, or None when there is none."""
    path = os.path.join(run.home, ".local", "share", "org.quelmarsecurity.vpn.desktop", ".quelmar-vpn.dat")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return None


def route(page):
    """The page's route (the hash fragment without its query)."""
    url = page.url
    frag = url.split("#", 1)[1] if "#" in url else ""
    return frag.split("?", 1)[0]


def wait_route(page, path, timeout=30.0):
    return page.wait(f"the route {path}", lambda: route(page) == path, timeout)


def dashboard_status(page):
    found = page.find_all(css=".dashboard[data-status]")
    return found[0].attribute("data-status") if found else None


def wait_status(page, status, timeout=60.0):
    """Waits for the connection screen to show status; each status it passes
    through on the way is logged."""
    def shown():
        now = dashboard_status(page)
        if now is not None and page.status_logged != now:
            page.status_logged = now
            log(f"the connection screen shows: {now}")
        return now == status
    return page.wait(f"the connection screen showing {status}", shown, timeout)


def main(scenarios, argv):
    """scenarios: {name: function(run)}. argv: PROGRAM OUT NAME..."""
    program, out, names = argv[1], argv[2], argv[3:]
    unknown = [n for n in names if n not in scenarios]
    if unknown or not names:
        print(f"usage: PROGRAM OUT SCENARIO...; scenarios: {', '.join(scenarios)}", file=sys.stderr)
        return 2
    results = []
    failed = False
    desktop = DesktopBus()
    for name in names:
        run = Run(program, os.path.join(out, name), desktop)
        log(f"scenario {name}")
        started = time.monotonic()
        try:
            scenarios[name](run)
            ok = True
        except Exception:  # noqa: BLE001 - every failure is reported with its screen
            ok = False
            failed = True
            traceback.print_exc()
            for p in run.live:
                if p.alive():
                    with contextlib.suppress(Exception):
                        run.screenshot("failure", p)
                    with contextlib.suppress(Exception):
                        log(f"the page was at {p.page.url}")
            for p in run.live:
                with contextlib.suppress(Exception):
                    log(f"last lines of {p.log_path}:\n" + "\n".join(p.output().splitlines()[-25:]))
        finally:
            run.finish()
        results.append({"scenario": name, "ok": ok, "seconds": round(time.monotonic() - started, 1),
                        "checks": run.checks})
        log(f"scenario {name}: {'passed' if ok else 'FAILED'} in {results[-1]['seconds']} s")
    desktop.stop()
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
    return 1 if failed else 0
