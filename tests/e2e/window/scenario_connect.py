"""Registration, a server picked on the location screen, a real tunnel, the
map and the tray following it."""
from harness import dashboard_status, route, wait_route, wait_status
from steps import (SERVER, SERVER_CODE, SERVER_COUNTRY, SERVER_ID, TRAY_CONNECTED, TRAY_DISCONNECTED,
                   choose_server, disconnect_from_window, highlighted_countries, map_settled, register_one_click,
                   server_network, tray_look, tunnel_addresses, tunnel_devices, wait_tray)


def scenario_register_connect(run):
    p = run.start_program()
    page = p.page
    wait_route(page, "/welcome", 60)
    run.screenshot("welcome", p)
    register_one_click(run, p)
    run.check("the tray starts not connected, Connect and Reconnect enabled", tray_look(run) == TRAY_DISCONNECTED,
              tray_look(run))
    resting = page.wait("the map at rest", lambda: map_settled(page), 20)
    run.screenshot("registered", p)

    choose_server(run, page, SERVER_ID, SERVER_COUNTRY)
    # A pick connects at once and brings the user back to the connection screen.
    wait_route(page, "/dashboard", 30)
    wait_status(page, "connected", 90)
    devices = page.wait("the tunnel device", tunnel_devices, 10)
    run.check("a tunnel device exists in the client namespace", devices, devices)
    # Each of the world's servers hands out addresses of a network of its own.
    network = server_network(SERVER)
    addresses = page.wait("the tunnel's address", tunnel_addresses, 10)
    run.check(f"the tunnel reached the chosen server (an address in {network}0/24)",
              all(a.startswith(network) for a in addresses), addresses)
    chosen = page.element(".dashboard__location-name", shown=False).property("textContent")
    run.check("the connection screen names the chosen server", chosen == SERVER, chosen)
    flown = page.wait("the map's flight to the server's country",
                      lambda: (lambda t: t if t and t != resting else None)(map_settled(page)), 20)
    run.check("the map flew to another view", flown != resting, f"{resting} -> {flown}")
    lit = highlighted_countries(page)
    run.check(f"the map highlights the server's country ({SERVER_CODE}) and no other", lit == [SERVER_CODE], lit)
    wait_tray(run, page, "connected")
    run.check("the tray follows: connected picture, only Disconnect of the three enabled",
              tray_look(run) == TRAY_CONNECTED, tray_look(run))
    run.screenshot("connected", p)

    disconnect_from_window(page)
    wait_tray(run, page, "not-connected")
    run.check("after Disconnect the tray's start look is back", tray_look(run) == TRAY_DISCONNECTED, tray_look(run))
    run.check("disconnected, the status view says so", dashboard_status(page) == "disconnected", route(page))


SCENARIOS = {
    "register_connect": scenario_register_connect,
}
