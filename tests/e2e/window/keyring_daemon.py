"""The desktop's secret store for one user, for the window tests and the
desktop benchmark: runs in a session bus of their own."""
import contextlib
import os
import signal
import subprocess
import tempfile

from polling import wait_until


def keyring(home):
    """A real gnome-keyring on the session bus for the user whose home is
    home, its login keyring created unlocked (the desktop unlocks it at
    log-in). The daemon of an earlier user (another user's secrets) is ended
    first: a replacing daemon takes over its control folder, whose socket the
    old one still holds, and then never gets the bus name."""
    def bus(method, arg):
        r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                            "--object-path", "/org/freedesktop/DBus", "--method",
                            f"org.freedesktop.DBus.{method}", arg],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip() if r.returncode == 0 else None

    def owner():
        return bus("GetNameOwner", "org.freedesktop.secrets")
    earlier = owner()
    if earlier is not None:
        # "(':1.2',)" -> ':1.2'; "(uint32 7290,)" -> 7290
        pid = bus("GetConnectionUnixProcessID", earlier.strip("(),'"))
        if pid is not None:
            with contextlib.suppress(ProcessLookupError):
                os.kill(int(pid.strip("(),").split()[-1]), signal.SIGTERM)
        wait_until("the earlier user's secret service to end", lambda: owner() is None, timeout=20)
    # The daemon's control socket goes in the runtime folder, else in the
    # home's cache; a home deep in a build tree can make that path longer
    # than a socket address may be, and the daemon then never takes the bus
    # name. A short private folder under TMPDIR avoids it.
    runtime = tempfile.mkdtemp(prefix="kr-")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
               XDG_RUNTIME_DIR=runtime)
    subprocess.run(["gnome-keyring-daemon", "--replace", "--unlock", "--components=secrets"],
                   input=b"e2e-keyring-password", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   check=True, timeout=30, env=env)
    wait_until("the new user's secret service", lambda: owner() is not None, timeout=20)
