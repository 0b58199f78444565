"""The tunnel while the user is elsewhere: the machine moving to another
gateway, the tray used while another screen is shown, and the connection lost
while the window is hidden in the tray."""
import socket
import subprocess
import time

from harness import log, route, wait_route, wait_status
from steps import (TRAY_CONNECTED, TRAY_DISCONNECTED, connect_from_window, disconnect_from_window, document_id,
                   openvpn_clients, register_one_click, tray_look, tray_picture, tunnel_devices, wait_tray,
                   wait_tunnel_end)
from xwindow import XWindow

# What the connection screen shows for each status.
BADGES = {
    "connected": "Secured connection",
    "waiting_network": "Waiting for network...",
    "connecting": "Connecting...",
    "disconnected": "Unsecured connection",
}

# The desktop notices of a lost and recovered connection.
WAITING_NOTICE = ("Quelmar VPN is waiting for internet",
                  "The VPN will reconnect automatically when your network returns.")
LOST_NOTICE = ("Quelmar VPN lost connection", "Reconnecting in the background...")
RESTORED_NOTICE = ("Quelmar VPN is connected again", "Your VPN tunnel has been restored.")

# The engine acts on a loss only 3 s after connecting, and on a changed route
# only after 20 s; these waits are the product's own rule, with a margin.
LOSS_GRACE_S = 3.5
CHANGE_GRACE_S = 21.0


def shown_status(page):
    """[status, badge text] of the connection screen, or None on another screen."""
    return page.read("const d = document.querySelector('.dashboard[data-status]');"
                     "if (!d) return null;"
                     "const b = d.querySelector('.dashboard__badge-text');"
                     "return [d.getAttribute('data-status'), b ? b.textContent : ''];")


def default_route():
    return subprocess.run(["ip", "route", "show", "default"], capture_output=True, text=True,
                          timeout=10).stdout.strip()


def set_default_gateway(run, gateway):
    subprocess.run(["ip", "route", "replace", "default", "via", gateway, "dev", run.world.link],
                   check=True, timeout=10)


def set_server_link(run, state):
    """The server's end of the client's link, up or down (down: no carrier)."""
    subprocess.run(["ip", "-n", run.world.server_ns, "link", "set", run.world.server_link, state],
                   check=True, timeout=10)


def probe_through_tunnel(run):
    """The probe endpoint is routed through a tun device and answers a TCP connect."""
    host, port = run.world.probe.rsplit(":", 1)
    via = subprocess.run(["ip", "route", "get", host], capture_output=True, text=True, timeout=10).stdout
    if " dev tun" not in via:
        return f"not routed through the tunnel: {via.strip()}"
    with socket.create_connection((host, int(port)), timeout=5):
        return None


def wait_notice(run, page, mark, notice, timeout=20.0):
    """The notice (title, body) among those the desktop got since mark."""
    def got():
        return any((n["summary"], n["body"]) == notice for n in run.desktop.notices_since(mark))
    return page.wait(f"the notice '{notice[0]}'", got, timeout)


def follow_passage(run, p, shot, timeout=90.0):
    """Samples the connection screen and the tray from a connected tunnel
    through its rebuild until both show connected again; the distinct
    (status, badge, tray picture) samples in order. The first sample away from
    connected is photographed as shot."""
    page = p.page
    seen, left = [], False
    end = time.monotonic() + timeout
    while True:
        shown = shown_status(page) or [None, None]
        sample = (shown[0], shown[1], tray_picture(run))
        if not seen or seen[-1] != sample:
            seen.append(sample)
            log(f"passage: {sample}")
        if not left and sample[0] != "connected":
            left = True
            run.screenshot(shot, p)
        if left and sample[0] == "connected" and sample[2] == "connected":
            return seen
        if time.monotonic() > end:
            raise TimeoutError(f"not connected again within {timeout:.0f} s; seen: {seen}")
        time.sleep(0.05)


def scenario_route_change(run):
    p = run.start_program()
    page = p.page
    register_one_click(run, p)
    connected_at = connect_from_window(run, page)
    run.check("the client's default route is via the world's first gateway",
              f"via {run.world.gateway} " in default_route(), default_route())
    try:
        time.sleep(max(0.0, connected_at + CHANGE_GRACE_S - time.monotonic()))
        mark = run.desktop.notice_count()
        set_default_gateway(run, run.world.gateway_b)
        log(f"default route moved: {default_route()}")
        seen = follow_passage(run, p, "route-change-reconnecting")
        w = run.world
        changed = f"[ui] Base network changed from {w.link} via {w.gateway} to {w.link} via {w.gateway_b}. " \
                  "Rebuilding VPN."
        run.check("the engine rebuilt the tunnel for the changed route", p.logged(changed), changed)
        away = [status for status, _, _ in seen if status != "connected"]
        run.check("the screen left connected and came back", away and seen[-1][0] == "connected", seen)
        run.check("on the way: the waiting, stopped and connecting states only",
                  set(away) <= {"waiting_network", "disconnected", "connecting"}, seen)
        run.check("every status on the way showed its own text",
                  all(BADGES.get(status) == badge for status, badge, _ in seen), seen)
        run.check("the tray showed the not-connected picture during the rebuild",
                  any(tray == "not-connected" for _, _, tray in seen), seen)
        run.check("connected again: the screen says so", shown_status(page) == ["connected", BADGES["connected"]],
                  shown_status(page))
        wait_tray(run, page, "connected")
        run.check("the tray follows: connected picture, only Disconnect enabled", tray_look(run) == TRAY_CONNECTED,
                  tray_look(run))
        run.check("the rebuilt tunnel carries traffic on the new gateway", probe_through_tunnel(run) is None,
                  probe_through_tunnel(run))
        wait_notice(run, page, mark, RESTORED_NOTICE)
        notices = [(n["summary"], n["body"]) for n in run.desktop.notices_since(mark)]
        run.check("the desktop was told of the loss and of the restored tunnel",
                  LOST_NOTICE in notices and RESTORED_NOTICE in notices, notices)
        run.screenshot("route-change-connected", p)
        disconnect_from_window(page)
    finally:
        set_default_gateway(run, run.world.gateway)


def scenario_tray_other_screen(run):
    p = run.start_program()
    page = p.page
    register_one_click(run, p)
    connect_from_window(run, page)

    # Disconnect from the tray while the profile screen is shown.
    page.element(".dashboard__profile").click()
    wait_route(page, "/profile")
    mark = run.desktop.notice_count()
    run.desktop.tray_click("Disconnect")
    wait_tunnel_end(page, "the tunnel's end after the tray's Disconnect")
    wait_tray(run, page, "not-connected")
    run.check("the tray's not-connected look: Connect and Reconnect enabled", tray_look(run) == TRAY_DISCONNECTED,
              tray_look(run))
    run.check("the profile screen stays shown", route(page) == "/profile", route(page))
    wait_notice(run, page, mark, ("Quelmar VPN", "VPN disconnected."))
    run.screenshot("tray-disconnect-on-profile", p)
    page.element(".back-btn").click()
    wait_route(page, "/dashboard")
    wait_status(page, "disconnected", 10)
    run.check("back on the connection screen: disconnected",
              shown_status(page) == ["disconnected", BADGES["disconnected"]], shown_status(page))
    run.screenshot("tray-disconnect-back", p)

    # Connect from the tray while the location screen is shown. Shown, not
    # only addressed: the address changes before the page swaps the screens,
    # and a tray action that still finds the connection screen in the
    # document (on a loaded machine for a good while) is rightly handled
    # there, leaving the user on the location screen they asked for.
    page.element(".dashboard__location").click()
    wait_route(page, "/change-location")
    page.wait("the location screen in place of the connection screen",
              lambda: page.find_all(css=".server-screen") and not page.find_all(css=".dashboard"), 30)
    mark = run.desktop.notice_count()
    run.desktop.tray_click("Connect")
    wait_route(page, "/dashboard", 20)
    wait_status(page, "connected", 90)
    run.check("the tray's Connect brought the user to the connection screen and connected",
              tunnel_devices() and openvpn_clients(), (tunnel_devices(), openvpn_clients()))
    wait_tray(run, page, "connected")
    run.check("the tray follows: connected picture, only Disconnect enabled", tray_look(run) == TRAY_CONNECTED,
              tray_look(run))
    wait_notice(run, page, mark, ("Quelmar VPN", "Connecting to your selected server..."))
    run.screenshot("tray-connect-from-location", p)
    disconnect_from_window(page)


def scenario_loss_while_hidden(run):
    p = run.start_program()
    page = p.page
    register_one_click(run, p)
    connected_at = connect_from_window(run, page)
    win = XWindow(p.proc.pid)
    page_life = document_id(page)
    try:
        run.check("the program's window is on the screen", win.shown() and win.title() == "Quelmar VPN",
                  (win.shown(), win.title()))
        win.close()
        page.wait("the window to be hidden", lambda: not win.shown(), 10)
        run.check("closed, the program keeps running in the tray with its tunnel",
                  p.alive() and tray_look(run) == TRAY_CONNECTED and tunnel_devices(),
                  (p.alive(), tray_look(run), tunnel_devices()))
        run.screenshot_screen("closed-to-tray")

        time.sleep(max(0.0, connected_at + LOSS_GRACE_S - time.monotonic()))
        mark = run.desktop.notice_count()
        set_server_link(run, "down")
        wait_notice(run, page, mark, WAITING_NOTICE)
        w = run.world
        lost = f"[ui] Base network lost on {w.link} via {w.gateway}. Waiting for it to return..."
        run.check("the engine saw the link's loss", p.logged(lost), lost)
        run.check("the notice came while the window was hidden", not win.shown(), "the window is shown")
        wait_tray(run, page, "not-connected")
        run.check("the tray while waiting: only Disconnect enabled",
                  tray_look(run) == ("not-connected", {"Connect": False, "Reconnect": False, "Disconnect": True}),
                  tray_look(run))

        run.desktop.tray_click("Open Quelmar VPN")
        page.wait("the window to be shown again", win.shown, 10)
        run.check("Open shows the same page (not loaded again), waiting for the network",
                  document_id(page) == page_life and route(page) == "/dashboard"
                  and shown_status(page) == ["waiting_network", BADGES["waiting_network"]],
                  (document_id(page), page_life, route(page), shown_status(page)))
        run.screenshot("shown-again-waiting", p)

        set_server_link(run, "up")
        wait_status(page, "connected", 90)
        returned = f"[ui] Base network returned on {w.link} via {w.gateway}. Rebuilding VPN."
        run.check("the engine rebuilt the tunnel when the link came back", p.logged(returned), returned)
        wait_notice(run, page, mark, RESTORED_NOTICE)
        wait_tray(run, page, "connected")
        run.check("the network back: connected again, the tray follows", tray_look(run) == TRAY_CONNECTED,
                  tray_look(run))
        run.screenshot("loss-restored", p)
        disconnect_from_window(page)
    finally:
        set_server_link(run, "up")
        win.end()


SCENARIOS = {
    "route_change": scenario_route_change,
    "tray_other_screen": scenario_tray_other_screen,
    "loss_while_hidden": scenario_loss_while_hidden,
}
