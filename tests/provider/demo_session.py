#!/usr/bin/python3
"""The desktop session of the demonstration's program, on a session bus of
its own (demo_window.sh starts it under dbus-run-session in the client
namespace): a real gnome-keyring for the run's home, its login keyring
created unlocked, and a notification server that prints each notice; then
the program, waited for, also when it restarts itself as a new process (the
update's restart).

    demo_session.py HOME PROGRAM -- COMMAND...

PROGRAM: the executable the program runs from, as /proc names it (its link
in the world's AppImage root, which a restart runs again); COMMAND: how to
start it (the world's AppImage).
"""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e", "window"))

from desktop_bus import DesktopBus  # noqa: E402
from keyring_daemon import keyring  # noqa: E402


def say(text):
    print(f"== {text}", flush=True)


def running(exe):
    """Pids of processes of the executable exe in this network namespace."""
    mine = os.readlink("/proc/self/ns/net")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/exe") == exe and os.readlink(f"/proc/{pid}/ns/net") == mine:
                found.append(int(pid))
        except OSError:
            pass
    return found


def main(argv):
    if len(argv) < 5 or argv[3] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    home, program, command = argv[1], os.path.realpath(argv[2]), argv[4:]
    keyring(home)
    DesktopBus(tray=False, on_notice=lambda n: say(f"notice: {n['summary']}: {n['body']}"))
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    proc.wait()
    # A restart starts the program anew as a process of its own, and the
    # first one ends: the session lasts while one runs.
    while running(program):
        time.sleep(1)
    # Ended by a signal: the status a shell gives for it.
    return proc.returncode if proc.returncode >= 0 else 128 - proc.returncode


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except KeyboardInterrupt:
        sys.exit(130)
