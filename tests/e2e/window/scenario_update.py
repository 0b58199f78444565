"""The update offer: the world's signed release offered on the connection
screen, installed in place of the program's AppImage, and the program
restarted through it; and the program started with another program's
AppImage variables, which it neither names at login nor replaces. Needs a demonstration build (the world's update
endpoint, key and CA compiled in) in a world that offers the update."""
import os
import re

from harness import wait_route, wait_status
from steps import check_greeting_uncovered, register_one_click, wait_map_drawn

# The line the world's release writes each time it starts the program.
RELEASE_START = re.compile(r"^release (\S+) started as process (\d+):")


def release_starts(run):
    path = run.world.update_marker
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [m.groups() for m in map(RELEASE_START.match, f.read().splitlines()) if m]


def manifest_requests(world):
    return sum(1 for line in world.log_lines() if line.startswith("GET /vpn/latest.json "))


def scenario_update_offer(run):
    world = run.world
    run.check("the world offers an update and the program runs as its AppImage",
              world.appimage and world.update_marker, "no WORLD_APPIMAGE: is this a demonstration build?")
    version = world.ctl("update")["version"]
    # The world turns the offer on as a person's run does: once the first
    # sign-in's arrival at the connection screen has checked for updates, so
    # that the sheet never lies over the new account's greeting.
    said = os.path.join(run.out, "offer-armed.log")
    run.jobs.append(world.offer_update_after_sign_in(said))
    p = run.start_program(executable=world.appimage, env={"APPIMAGE": world.appimage})
    page = p.page
    run.check("nothing is offered before anyone signed in", not world.ctl("update")["offered"], world.ctl("update"))

    def said_so():
        with open(said, encoding="utf-8") as f:
            return "the world now offers release" in f.read()

    def at_greeting(account, number_xpath):
        # The world says so once it has turned the offer on.
        run.check_until("the world offers the update after the registration's arrival checked, and says so",
                        said_so, bool, 30)
        run.check("the world offers the update now", world.ctl("update")["offered"], world.ctl("update"))
        run.screenshot("greeting-update-offered", p)
        check_greeting_uncovered(run, page, number_xpath)

    register_one_click(run, p, at_greeting)
    run.check("no update sheet once the greeting is closed", not page.find_all(css=".update-sheet"), "a sheet")

    # Every arrival at the connection screen checks again.
    page.element(".dashboard__location").click()
    wait_route(page, "/change-location")
    page.element(".back-btn").click()
    wait_route(page, "/dashboard")
    texts = page.element(".update-sheet", timeout=30).text
    for want in ("Update available", f"Version {version} is ready.", "Automatic in-app update",
                 "The app will download, install, and relaunch itself."):
        run.check(f"the update sheet says {want!r}", want in texts, texts)
    run.screenshot("update-offer", p)

    asked = manifest_requests(world)
    page.button("Install update").click()
    p.wait_exit(90)
    starts = run.check_until("the restart ran the installed release", lambda: release_starts(run),
                             lambda s: [v for v, _ in s] == [version], 30)
    offer = world.ctl("update")
    run.check("the release was downloaded once and is no longer offered",
              offer["downloads"] == 1 and not offer["offered"], offer)

    again = run.adopt_restarted(p, int(starts[0][1]))
    page = again.page
    wait_route(page, "/dashboard", 60)
    wait_status(page, "disconnected", 30)
    page.wait("the restarted program's update check", lambda: manifest_requests(world) > asked, 20)
    run.check("the restarted program is offered nothing", not page.find_all(css=".update-sheet"), "a sheet")
    wait_map_drawn(page)
    run.screenshot("restarted", again)


def desktop_entry_exec(path):
    """The Exec= value of a desktop entry, or None while there is none."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return None
    return next((line[5:] for line in lines if line.startswith("Exec=")), None)


def scenario_foreign_appimage(run):
    """The installed program started from another program's AppImage (a
    terminal or launcher run as an AppImage): it inherits that AppImage's
    APPIMAGE, and an APPDIR that is a folder far above the program, not the
    root of an AppImage's mount. It is not that AppImage: its start-at-login
    entry starts its own executable, and Install update leaves the other file
    as it was."""
    world = run.world
    other = os.path.join(run.out, "Terminal.AppImage")
    with open(other, "w") as f:
        f.write("#!/bin/sh\n# another program's AppImage\nexec true\n")
    os.chmod(other, 0o755)
    with open(other, "rb") as f:
        before = f.read()
    # The program's executable lies inside it, as it lies inside every folder above it.
    above = os.path.dirname(os.path.dirname(os.path.realpath(run.program)))
    downloads = world.ctl("update")["downloads"]
    p = run.start_program(env={"APPIMAGE": other, "APPDIR": above})
    page = p.page
    register_one_click(run, p)

    entry = os.path.join(run.home, ".config", "autostart", "quelmar-vpn-desktop.desktop")
    want = f"{os.path.realpath(run.program)} --flag1 --flag2"
    run.check_until(f"the start-at-login entry starts this program's executable ({want})",
                    lambda: desktop_entry_exec(entry), lambda e: e == want, 30)

    world.ctl("update", "on")
    try:
        page.element(".dashboard__location").click()
        wait_route(page, "/change-location")
        page.element(".back-btn").click()
        wait_route(page, "/dashboard")
        page.element(".update-sheet", timeout=30)
        page.button("Install update").click()
        error = page.element(".update-sheet__error", timeout=30).text
    finally:
        world.ctl("update", "off")
    run.check("Install update says the program does not run as an AppImage",
              "does not run as an AppImage" in error and other in error, error)
    run.screenshot("foreign-appimage-refused", p)
    with open(other, "rb") as f:
        run.check("the other program's AppImage is untouched", f.read() == before)
    run.check("nothing was downloaded", world.ctl("update")["downloads"] == downloads, world.ctl("update"))
    run.check("the program still runs", p.alive())


SCENARIOS = {
    "update_offer": scenario_update_offer,
    "foreign_appimage": scenario_foreign_appimage,
}
