"""The kill switch from the profile screen: with a stand-in for the privileged
helper (the real helper is not part of this project) the nftables table comes
and goes in the client namespace and a real tunnel runs under it; with the
program's own helper path, where nothing is installed, the window says so."""
import os
import re
import socket
import subprocess

from harness import ROOT, route, wait_route, wait_status
from steps import (SERVER, SERVER_COUNTRY, SERVER_ID, choose_server, connect_from_window, disconnect_from_window,
                   register_one_click, server_network, tunnel_addresses)

TABLE = "quelmarkillswitch"
# Where the program looks for the helper; nothing is installed there here.
PROGRAM_HELPER = "/usr/libexec/quelmar-vpn/quelmar-vpn-helper"
SWITCH = 'button[role="switch"][aria-label="Kill switch"]'

# The helper's stand-in, run by the program (root in the client namespace, so
# plain nft acts on that namespace only). Like a real helper it blocks every
# packet leaving outside the tunnel except towards the server of the profile
# it is given, and every enable replaces the rules for the new profile. Each
# call is written to CALLS.
HELPER = r"""#!/bin/sh
echo "$*" >> "{calls}"
case "$1 $2" in
  "killswitch enable")
    [ "$3" = --config ] && [ -r "$4" ] || exit 2
    remote=$(awk '$1 == "remote" {{ print $2, $3; exit }}' "$4")
    host=${{remote% *}} port=${{remote#* }}
    [ -n "$host" ] && [ -n "$port" ] || {{ echo "no remote in $4" >&2; exit 3; }}
    nft -f - <<EOF
add table inet {table}
delete table inet {table}
table inet {table} {{
  chain output {{
    type filter hook output priority 0; policy drop;
    oif lo accept
    oifname "tun*" accept
    ip daddr $host udp dport $port accept
  }}
}}
EOF
    ;;
  "killswitch disable")
    nft delete table inet {table} 2>/dev/null
    exit 0 ;;
  *) exit 2 ;;
esac
"""


def table_present():
    out = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True, timeout=10)
    if out.returncode != 0:
        raise RuntimeError(f"nft list tables: {out.stderr.strip()}")
    return f"table inet {TABLE}" in out.stdout.splitlines()


def reaches(endpoint, timeout=2.0):
    """A TCP connection to the world's probe (in the server namespace)."""
    host, port = endpoint.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=timeout):
            return True
    except OSError:
        return False


def remote_of(profile):
    with open(profile, encoding="utf-8", errors="replace") as f:
        for line in f:
            words = line.split()
            if len(words) >= 3 and words[0] == "remote":
                return f"{words[1]}:{words[2]}"
    return None


def enables(calls_path):
    """The profiles given to the helper's enables, in order."""
    if not os.path.exists(calls_path):
        return []
    with open(calls_path, encoding="utf-8") as f:
        return [line.split()[3] for line in f if line.startswith("killswitch enable --config ")]


def open_profile(page):
    page.element('.dashboard__profile').click()
    wait_route(page, "/profile")
    return page.element(SWITCH)


def switch_state(page):
    """What the kill-switch switch shows once no call is running: True, False or None (busy)."""
    found = page.find_all(css=SWITCH)
    if not found or found[0].attribute("aria-busy") == "true":
        return None
    return found[0].attribute("aria-checked") == "true"


def wait_switch(page, on, timeout=30.0):
    return page.wait(f"the kill switch showing {'on' if on else 'off'}",
                     lambda: switch_state(page) is on, timeout)


def back_to_dashboard(page):
    page.element("button.back-btn").click()
    wait_route(page, "/dashboard")


def scenario_killswitch_helper(run):
    calls = os.path.join(run.out, "helper-calls.log")
    helper = os.path.join(run.out, "quelmar-vpn-helper")
    with open(helper, "w", encoding="utf-8") as f:
        f.write(HELPER.format(calls=calls, table=TABLE))
    os.chmod(helper, 0o755)
    probe = run.world.probe
    run.check("no kill-switch table before the program", not table_present())
    run.check("the world's probe answers outside a tunnel", reaches(probe))

    p = run.start_program("--killswitch-helper", helper)
    page = p.page
    register_one_click(run, p)

    # On, from the profile screen, with no server chosen: the default profile.
    switch = open_profile(page)
    run.check("the kill switch starts off", switch_state(page) is False, switch.attribute("aria-checked"))
    switch.click()
    wait_switch(page, True)
    run.check("the switch on made the table in the client namespace", table_present())
    run.check("the helper was given the downloaded default profile", len(enables(calls)) == 1
              and os.path.basename(enables(calls)[0]).startswith("config-"), enables(calls))
    run.check("with the switch on and no tunnel, traffic outside it is blocked", not reaches(probe))
    run.screenshot("kill-switch-on", p)

    # Connect with it on: the profile cached by the enable is used, no probe
    # is needed (it would be blocked).
    back_to_dashboard(page)
    wait_status(page, "disconnected", 10)
    connect_from_window(run, page)
    zurich = server_network("Switzerland – Zurich")
    run.check("a tunnel to the default server under the kill switch",
              any(a.startswith(zurich) for a in tunnel_addresses()), tunnel_addresses())
    run.check("traffic through the tunnel passes the kill switch", reaches(probe, 5))
    run.check("the table stays while connected", table_present())
    run.screenshot("connected-kill-switch-on", p)

    # Another server while connected: its profile is fetched before the
    # switch, the selection keeps the local copy, the tunnel moves to it.
    before = len(enables(calls))
    choose_server(run, page, SERVER_ID, SERVER_COUNTRY)
    wait_route(page, "/dashboard", 30)
    frankfurt = server_network(SERVER)
    page.wait("the tunnel to the chosen server",
              lambda: any(a.startswith(frankfurt) for a in tunnel_addresses()), 90)
    wait_status(page, "connected", 60)
    chosen = page.element(".dashboard__location-name", shown=False).property("textContent")
    run.check("the connection screen names the chosen server", chosen == SERVER, chosen)
    given = enables(calls)[before:]
    run.check("the connect applied the kill switch again, for the chosen server's profile",
              len(given) == 1 and remote_of(given[0]) is not None
              and remote_of(given[0]).endswith(":1195"), given)
    run.check("the chosen server's profile is a local copy in the private folder",
              "/quelmar-vpn-desktop/" in given[0], given)
    run.check("traffic through the new tunnel passes the kill switch", reaches(probe, 5))
    run.screenshot("switched-server-kill-switch-on", p)

    # Disconnect: the table stays and keeps blocking.
    disconnect_from_window(page)
    run.check("after Disconnect the table stays", table_present())
    run.check("after Disconnect traffic outside the tunnel is still blocked", not reaches(probe))

    # Off: the table is gone and traffic flows again.
    switch = open_profile(page)
    wait_switch(page, True, 10)
    switch.click()
    wait_switch(page, False)
    run.check("the switch off removed the table", not table_present())
    run.check("with the switch off traffic flows again", reaches(probe, 5))
    run.screenshot("kill-switch-off", p)


def demo_helper_text():
    """What scripts/run (its window part, demo_window.sh) tells a person the
    window says about the kill switch."""
    with open(os.path.join(ROOT, "tests", "provider", "demo_window.sh"), encoding="utf-8") as f:
        text = f.read()
    m = re.search(r'window says "([^"]+)"', text)
    return m.group(1) if m else None


def scenario_killswitch_no_helper(run):
    if os.path.exists(PROGRAM_HELPER):
        run.check(f"nothing installed at {PROGRAM_HELPER} (the scenario needs its absence)", False)
    p = run.start_program()
    page = p.page
    register_one_click(run, p)
    switch = open_profile(page)
    wait_switch(page, False, 10)
    # The window does not move while the alert is up; its place is taken now.
    rect = page.call("GET", "/window/rect")
    switch.click()
    alert = page.wait("the kill switch's alert", page.alert_text, 30)
    expected = f"Kill switch failed:\n\nKill switch helper missing: {PROGRAM_HELPER}"
    run.check("the alert names the missing helper", alert == expected, repr(alert))
    run.screenshot("helper-missing", p, rect=rect)
    told = demo_helper_text()
    run.check("scripts/run's demo text is what the window shows", told and told in alert, repr(told))
    page.accept_alert()
    wait_switch(page, False)
    run.check("no kill-switch table", not table_present())
    # The engine's own word, read again when the screen opens anew.
    back_to_dashboard(page)
    open_profile(page)
    wait_switch(page, False, 10)
    run.check("the switch is off when the screen opens again", switch_state(page) is False, route(page))
    run.screenshot("helper-missing-after", p)


SCENARIOS = {
    "killswitch_helper": scenario_killswitch_helper,
    "killswitch_no_helper": scenario_killswitch_no_helper,
}
