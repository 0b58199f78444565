#!/usr/bin/python3
"""The window scenarios: what a user does, through the real window.

    scenarios.py PROGRAM OUT SCENARIO...

Each scenario gets a new user (home, keyring, page storage) and the running
world; run.check() records and asserts, run.screenshot() photographs the
window. Acting is done only with pointer and key input through WebDriver;
the page is read, never called.
"""
import subprocess
import sys
import time

import harness
from harness import dashboard_status, route, wait_route, wait_status
from webdriver import xpath_literal

SERVER = "Germany – Frankfurt"
SERVER_ID = "201"
SERVER_COUNTRY = "Germany"


def tunnel_devices():
    out = subprocess.run(["ip", "-o", "link", "show", "type", "tun"], capture_output=True, text=True, timeout=10)
    return [line.split(":")[1].strip() for line in out.stdout.splitlines() if ":" in line]


def tray_look(run):
    """The tray's picture and which of its items are enabled."""
    icon = run.desktop.tray_icon()
    enabled = run.desktop.tray_enabled()
    return ("connected" if icon.endswith("-connected.png") and "not-connected" not in icon else "not-connected",
            {k: enabled.get(k) for k in ("Connect", "Reconnect", "Disconnect")})


def wait_tray(run, page, look, timeout=20.0):
    return page.wait(f"the tray's {look} look", lambda: tray_look(run)[0] == look, timeout)


def register_one_click(run, p):
    """From the welcome screen to the connection screen of a new account."""
    page = p.page
    wait_route(page, "/welcome", 60)
    before = len(run.world.accounts())
    page.button("Create an Account").click()
    wait_route(page, "/register")
    page.button("One-Click Register").click()
    wait_route(page, "/dashboard", 30)
    wait_status(page, "disconnected", 30)
    accounts = run.world.accounts()
    run.check("one-click registration made an account at the stand-in", len(accounts) == before + 1, accounts)
    number = accounts[-1]["account_number"]
    # The new account's number, shown once in groups of four, to be saved.
    shown = page.element(xpath=f"//*[normalize-space()={xpath_literal(grouped(number))}]").text
    run.check("the greeting sheet shows the new account number", shown.strip() == grouped(number), shown)
    run.screenshot("account-number", p)
    page.button("Got It").click()
    page.wait("the greeting sheet to close", lambda: not page.find_all(
        xpath=f"//*[normalize-space()={xpath_literal(grouped(number))}]"), 10)
    return accounts[-1]


def grouped(number):
    return " ".join(number[i:i + 4] for i in range(0, len(number), 4))


def choose_server(run, page, server_id, group_name):
    """The location screen: the server's group opened if it is not, the server picked."""
    page.element(".dashboard__location").click()
    wait_route(page, "/change-location")
    row_css = f'[data-server-id="{server_id}"]'
    group_xp = ("//section[contains(@class,'server-group')][.//button[contains(@class,'server-group__header')]"
                f"[normalize-space()={xpath_literal(group_name)}]]")
    page.element(xpath=group_xp, timeout=30)
    # The arrival opens one group by itself; the server's is opened if that was another.
    end = time.monotonic() + 3
    while time.monotonic() < end and not page.find_all(css=".server-group--open"):
        time.sleep(0.1)
    group = page.element(xpath=group_xp)
    if "server-group--open" not in (group.attribute("class") or ""):
        page.element(xpath=group_xp + "//button[contains(@class,'server-group__header')]").click()
    page.element(row_css).click()


def map_settled(page):
    """The map's group transform once two reads 300 ms apart agree."""
    first = page.read("const g=document.querySelector('.world-map g');return g&&g.getAttribute('transform')")
    time.sleep(0.3)
    second = page.read("const g=document.querySelector('.world-map g');return g&&g.getAttribute('transform')")
    return second if first == second else None


def scenario_register_connect(run):
    p = run.start_program()
    page = p.page
    wait_route(page, "/welcome", 60)
    run.screenshot("welcome", p)
    register_one_click(run, p)
    run.check("the tray starts not connected, Connect and Reconnect enabled",
              tray_look(run) == ("not-connected", {"Connect": True, "Reconnect": True, "Disconnect": False}),
              tray_look(run))
    resting = page.wait("the map at rest", lambda: map_settled(page), 20)
    run.screenshot("registered", p)

    choose_server(run, page, SERVER_ID, SERVER_COUNTRY)
    # A pick connects at once and brings the user back to the connection screen.
    wait_route(page, "/dashboard", 30)
    wait_status(page, "connected", 90)
    run.check("a tunnel device exists in the client namespace", tunnel_devices(), tunnel_devices())
    chosen = page.element(".dashboard__location-name", shown=False).property("textContent")
    run.check("the connection screen names the chosen server", chosen == SERVER, chosen)
    flown = page.wait("the map's flight to the server's country",
                      lambda: (lambda t: t if t and t != resting else None)(map_settled(page)), 20)
    run.check("the map flew to another view", flown != resting, f"{resting} -> {flown}")
    run.check("the chosen country is highlighted on the map",
              page.find_all(css='.world-map path[data-role="selected"], .world-map path[data-role="focus"]'),
              "no highlighted country")
    wait_tray(run, page, "connected")
    run.check("the tray follows: connected picture, only Disconnect of the three enabled",
              tray_look(run) == ("connected", {"Connect": False, "Reconnect": False, "Disconnect": True}),
              tray_look(run))
    run.screenshot("connected", p)

    page.element(".dashboard__main").click()
    wait_status(page, "disconnected", 30)
    page.wait("the tunnel's end", lambda: not tunnel_devices(), 20)
    wait_tray(run, page, "not-connected")
    run.check("after Disconnect the tray's start look is back",
              tray_look(run) == ("not-connected", {"Connect": True, "Reconnect": True, "Disconnect": False}),
              tray_look(run))
    run.check("disconnected, the status view says so", dashboard_status(page) == "disconnected", route(page))


SCENARIOS = {
    "register_connect": scenario_register_connect,
}

if __name__ == "__main__":
    sys.exit(harness.main(SCENARIOS, sys.argv))
