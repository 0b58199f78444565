"""What the account service says, seen in the window: a subscription that ran
out (the connection screen's days and its refusal to connect), and a sign-in
token the service rejects (the window signs the user out)."""
import time

from harness import read_secrets, route, wait_route, wait_status
from steps import openvpn_clients, register_one_click, tunnel_devices

RED = "rgb(239, 68, 68)"
GREEN = "rgb(0, 178, 82)"
CONNECT_SETTLE_S = 3.0


def arrive_again(page):
    """Away to the location screen and back: every arrival at the connection
    screen asks the service for the account's home data again."""
    page.element(".dashboard__location").click()
    wait_route(page, "/change-location")
    page.element(".back-btn").click()
    wait_route(page, "/dashboard")


def signed_in_program(run):
    """A new account's program, started again signed in (Quit from the tray,
    then a new start), as it starts for a returning user. (Signed in without
    a new start, the page asks for the home data on its 10-minute poll, not
    at each arrival.)"""
    p = run.start_program()
    account = register_one_click(run, p)
    run.desktop.tray_click("Quit")
    p.wait_exit(30)
    p = run.start_program()
    wait_route(p.page, "/dashboard", 60)
    wait_status(p.page, "disconnected", 30)
    return p, account


def days_chip(page):
    chip = page.element(".dashboard__days", shown=False)
    return chip.text.strip(), page.read("return getComputedStyle(document.querySelector('.dashboard__days')).color")


def wait_chip(page, text, timeout=20.0):
    return page.wait(f"the days chip reading {text!r}", lambda: days_chip(page)[0] == text, timeout)


def profile_requests(run):
    """The stand-in's log lines of requests for an OpenVPN profile."""
    return [line for line in run.world.log_lines() if line.startswith("GET /openvpn/")]


def connect_event(event):
    """Whether an engine event shows a connect under way."""
    name, text = event
    return (name == "vpn-status" and text == "connecting") or (
        name == "vpn-log" and text.startswith(("[ui] Connecting using config:", "[ui] Starting OpenVPN")))


def scenario_expired_subscription(run):
    p, account = signed_in_program(run)
    page = p.page
    number = account["account_number"]
    wait_chip(page, "30 days")
    run.check("a new account has 30 days, in green", days_chip(page) == ("30 days", GREEN), days_chip(page))

    for days, text, colour in [(1, "1 day", GREEN), (0, "0 days", RED)]:
        run.world.ctl("days", number, str(days))
        arrive_again(page)
        wait_chip(page, text)
        run.check(f"the service counting {days} left: the chip reads {text!r}", days_chip(page) == (text, colour),
                  days_chip(page))
    run.screenshot("expired", p)
    # What the page does on Connect, not only what the servers let through
    # (they refuse an expired account anyway): the engine's events and the
    # profile host's requests from the click on.
    events_seen = len(p.events())
    profiles_seen = len(profile_requests(run))
    page.button("Connect").click()
    sheet = page.element('[role="dialog"][aria-label="Subscription expired"]', timeout=10)
    for want in ("Subscription expired", "No time available. Renew your plan to connect."):
        run.check(f"the expired sheet says {want!r}", want in sheet.text, sheet.text)
    run.screenshot("expired-sheet", p)
    # A connect the page sent would have asked for the profile and started
    # OpenVPN within this time.
    time.sleep(CONNECT_SETTLE_S)
    started = [e for e in p.events()[events_seen:] if connect_event(e)]
    run.check("an expired subscription starts no connect: no OpenVPN started after Connect", not started, started)
    asked = profile_requests(run)[profiles_seen:]
    run.check("an expired subscription asks for no profile after Connect", not asked, asked)
    run.check("an expired subscription starts no tunnel", not tunnel_devices() and not openvpn_clients(),
              (tunnel_devices(), openvpn_clients()))
    wait_status(page, "disconnected", 5)
    page.button("OK").click()
    page.wait("the sheet to close", lambda: not page.find_all(css='[aria-label="Subscription expired"]'), 10)

    # Renewed: the next arrival lets the user connect again.
    run.world.ctl("days", number, "30")
    arrive_again(page)
    wait_chip(page, "30 days")
    run.check("renewed, the chip is green again", days_chip(page) == ("30 days", GREEN), days_chip(page))


def scenario_token_rejected(run):
    p, _ = signed_in_program(run)
    page = p.page
    run.check("signed in, the keyring holds the token", read_secrets()["bearer_token"], "no token")
    rejected = "POST /api/v1/dashboardcontroller/home -> 401"
    seen = run.world.log_lines().count(rejected)
    # The service rejects the token once, at the next arrival's home data.
    run.world.ctl("fail", "/dashboardcontroller/home", "401", "1")
    arrive_again(page)
    wait_route(page, "/welcome", 30)
    run.check("the service answered the home data 401", run.world.log_lines().count(rejected) == seen + 1,
              seen)
    run.check("a rejected token signs the user out: the welcome screen", route(page) == "/welcome", route(page))
    run.screenshot("token-rejected", p)
    left = page.wait("the secrets' removal", lambda: (lambda s: s if not any(s.values()) else None)(read_secrets()),
                     20)
    run.check("the sign-in secrets are gone from the keyring", not any(left.values()), left)
    page.button("Log in by account number")


SCENARIOS = {
    "expired_subscription": scenario_expired_subscription,
    "token_rejected": scenario_token_rejected,
}
