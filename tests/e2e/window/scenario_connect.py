"""Registration, a server picked on the location screen, a real tunnel, the
map and the tray following it."""
from harness import dashboard_status, wait_route, wait_status
from steps import (SERVER, SERVER_CODE, SERVER_COUNTRY, SERVER_ID, TRAY_CONNECTED, TRAY_DISCONNECTED,
                   choose_server, disconnect_from_window, highlighted_countries, map_settled, register_one_click,
                   server_network, tray_look, tunnel_addresses, tunnel_devices)


def scenario_register_connect(run):
    p = run.start_program()
    page = p.page
    wait_route(page, "/welcome", 60)
    run.screenshot("welcome", p)
    register_one_click(run, p)
    look = tray_look(run)
    run.check("the tray starts not connected, Connect and Reconnect enabled", look == TRAY_DISCONNECTED, look)
    resting = page.wait("the map at rest", lambda: map_settled(page), 20)
    run.screenshot("registered", p)

    choose_server(run, page, SERVER_ID, SERVER_COUNTRY)
    # A pick connects at once and brings the user back to the connection screen.
    wait_route(page, "/dashboard", 30)
    wait_status(page, "connected", 90)
    # The device and its address may be listed a moment after the status
    # reached the page. Each of the world's servers hands out addresses of a
    # network of its own: one of the chosen server's shows the tunnel is to it.
    network = server_network(SERVER)
    run.check_until(f"a tunnel device in the client namespace with an address of the chosen server's network "
                    f"({network}0/24)", lambda: (tunnel_devices(), tunnel_addresses()),
                    lambda seen: seen[0] and seen[1] and all(a.startswith(network) for a in seen[1]), 10)
    chosen = page.element(".dashboard__location-name", shown=False).property("textContent")
    run.check("the connection screen names the chosen server", chosen == SERVER, chosen)
    run.check_until(f"the map flew from its resting view ({resting}) to another",
                    lambda: map_settled(page), lambda t: t and t != resting, 20)
    lit = highlighted_countries(page)
    run.check(f"the map highlights the server's country ({SERVER_CODE}) and no other", lit == [SERVER_CODE], lit)
    run.check_until("the tray follows: connected picture, only Disconnect of the three enabled",
                    lambda: tray_look(run), lambda look: look == TRAY_CONNECTED, 20)
    run.screenshot("connected", p)

    disconnect_from_window(page)
    run.check_until("after Disconnect the tray's start look is back", lambda: tray_look(run),
                    lambda look: look == TRAY_DISCONNECTED, 20)
    seen = (dashboard_status(page), tunnel_devices())
    run.check("disconnected: the status view says so and no tunnel device is left", seen == ("disconnected", []),
              seen)


SCENARIOS = {
    "register_connect": scenario_register_connect,
}
