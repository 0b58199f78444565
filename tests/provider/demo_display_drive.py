#!/usr/bin/python3
"""The display run's window (demo_window.sh on a display, running the window
tests' build) used as a person would, for demo_display_e2e.sh: a one-click
registration while the run arms the update offer, a connect through the
world's OpenVPN, the rights each of the run's processes holds, the update
offer on the next arrival, and a connect that OpenVPN's server refuses.

    demo_display_drive.py INSPECTOR RUN_LOG RUN_FOLDER OUT OFFER

Runs as root in the run's client namespace. INSPECTOR: the program's
inspector port; RUN_LOG: the run's output; RUN_FOLDER: its run folder; OUT:
where screenshots go; OFFER: 1 when the run offers an update (a
demonstration build), else 0.
"""
import os
import shutil
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e", "window"))

from harness import Checker, World, log, wait_status, wait_until  # noqa: E402
from steps import (check_greeting_uncovered, register_one_click, tunnel_addresses,  # noqa: E402
                   tunnel_devices)
from webdriver import Driver  # noqa: E402

CAP_NET_ADMIN = 12
CAP_SETS = ("CapEff", "CapPrm", "CapAmb")


def process_rights(pid):
    """A process's executable, user, and in which of its capability sets it
    holds CAP_NET_ADMIN over the machine's namespaces (a right held in a user
    namespace of its own, as a sandbox's, reaches none of them); None once it
    is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            fields = dict(line.split(":\t", 1) for line in f.read().splitlines() if ":\t" in line)
        exe = os.readlink(f"/proc/{pid}/exe")
        # This script runs as root in the machine's user namespace.
        own_users = os.readlink(f"/proc/{pid}/ns/user") != os.readlink("/proc/self/ns/user")
    except OSError:
        return None
    rights = {k: not own_users and bool(int(fields[k], 16) >> CAP_NET_ADMIN & 1) for k in CAP_SETS}
    return {"exe": exe, "uid": int(fields["Uid"].split()[0]), "net_admin": rights}


def run_processes(home):
    """The run's processes: those whose HOME is the run's home."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"HOME={home}".encode() not in f.read().split(b"\0"):
                    continue
        except OSError:
            continue
        rights = process_rights(pid)
        if rights:
            found[int(pid)] = rights
    return found


def run_said(run_log, text):
    with open(run_log, encoding="utf-8", errors="replace") as f:
        return [line for line in f.read().splitlines() if text in line]


def main(inspector, run_log, run_folder, out, offer):
    offer = offer == "1"
    os.makedirs(out, exist_ok=True)
    os.environ.update(WORLD_CTL=os.path.join(run_folder, "provider", "control.sock"),
                      WORLD_LOG=os.path.join(run_folder, "provider", "standin.log"))
    world = World()
    run = Checker(out)
    run.world = world
    driver = Driver(int(inspector), os.path.join(out, "webdriver.log"))
    page = driver.session(timeout=60)
    p = types.SimpleNamespace(page=page)
    try:
        def at_greeting(account, number_xpath):
            # The run arms the offer once the registration's arrival has
            # checked for updates, and says so.
            run.check_until("the run offers the update after the registration's arrival checked, and says so",
                            lambda: run_said(run_log, "the world now offers release"), bool, 30)
            run.check("the world offers the update now", world.ctl("update")["offered"], world.ctl("update"))
            check_greeting_uncovered(run, page, number_xpath)

        account = register_one_click(run, p, at_greeting if offer else None)
        run.check("no update sheet once the greeting is closed", not page.find_all(css=".update-sheet"), "a sheet")

        page.button("Connect").click()
        wait_status(page, "connected", 90)
        run.check_until("OpenVPN made its tunnel: a tun device with an address of a world's tunnel network",
                        lambda: (tunnel_devices(), tunnel_addresses()),
                        lambda seen: seen[0] and seen[1] and all(a.startswith("198.19.") for a in seen[1]), 10)
        run.screenshot("connected", p)
        home = os.path.join(run_folder, "home")
        uid = os.stat(home).st_uid
        procs = run_processes(home)
        # The machine's OpenVPN, given the right by the run's launcher.
        openvpn = os.path.realpath(shutil.which("openvpn", path="/usr/sbin:/usr/bin:/sbin:/bin"))
        holders = {pid: r for pid, r in procs.items() if any(r["net_admin"].values())}
        shown = {pid: f"{os.path.basename(r['exe'])} {r['net_admin']}" for pid, r in procs.items()}
        run.check(f"the run's processes, as user {uid}, are the program's, its web process's and its session's",
                  uid != 0 and all(r["uid"] == uid for r in procs.values()) and {"quelmar-vpn-desktop-e2e", "WebKitWebProcess", "dbus-daemon",
                                "gnome-keyring-daemon"} <= {os.path.basename(r["exe"]) for r in procs.values()},
                  shown)
        run.check("only OpenVPN holds CAP_NET_ADMIN (effective, permitted or ambient)",
                  holders and all(r["exe"] == openvpn for r in holders.values()), shown)
        run.check("OpenVPN holds it as its effective right", all(r["net_admin"]["CapEff"] for r in holders.values()),
                  shown)

        page.button("Disconnect").click()
        wait_status(page, "disconnected", 30)
        if offer:
            # The next arrival at the connection screen shows the offer.
            page.element(".dashboard__location").click()
            page.wait("the location screen", lambda: page.find_all(css=".back-btn"), 20)
            page.element(".back-btn").click()
            texts = page.element(".update-sheet", timeout=30).text
            run.check("the update sheet shows on the next arrival", "Update available" in texts, texts)
            page.element(".update-sheet__close").click()
            page.wait("the update sheet to close", lambda: not page.find_all(css=".update-sheet"), 10)

        # OpenVPN's server refuses the login of an account that has run out:
        # the run prints OpenVPN's error lines.
        world.ctl("days", account["account_number"], "0")
        page.button("Connect").click()
        run.check_until("the run prints OpenVPN's refusal of the login",
                        lambda: run_said(run_log, "== OpenVPN: "),
                        lambda lines: any("AUTH_FAILED" in line for line in lines), 60)
        wait_until("the connect's end", lambda: not tunnel_devices(), 30)
        log("the run printed: " + " | ".join(run_said(run_log, "== OpenVPN: ")))
    finally:
        page.end()
        driver.stop()
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    try:
        sys.exit(main(*sys.argv[1:]))
    except (AssertionError, TimeoutError, RuntimeError) as e:
        print(f"FAIL: {e}", file=sys.stderr)
        sys.exit(1)
