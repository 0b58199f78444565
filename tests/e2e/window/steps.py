"""What users do in the window, step by step, for the scenarios: acting only
with pointer and key input through WebDriver, reading what the page shows."""
import contextlib
import os
import subprocess
import time

from harness import wait_route, wait_status
from webdriver import xpath_literal

SERVER = "Germany – Frankfurt"
SERVER_ID = "201"
SERVER_COUNTRY = "Germany"
SERVER_CODE = "DE"

# The tray's picture and its enabled items while connected, and while not.
TRAY_CONNECTED = ("connected", {"Connect": False, "Reconnect": False, "Disconnect": True})
TRAY_DISCONNECTED = ("not-connected", {"Connect": True, "Reconnect": True, "Disconnect": False})


def tunnel_devices():
    out = subprocess.run(["ip", "-o", "link", "show", "type", "tun"], capture_output=True, text=True, timeout=10)
    return [line.split(":")[1].strip() for line in out.stdout.splitlines() if ":" in line]


def tunnel_addresses():
    """The IPv4 addresses of the tunnel devices in this namespace."""
    found = []
    for dev in tunnel_devices():
        out = subprocess.run(["ip", "-o", "-4", "addr", "show", "dev", dev.split("@")[0]],
                             capture_output=True, text=True, timeout=10)
        found += [line.split()[3].split("/")[0] for line in out.stdout.splitlines() if " inet " in line]
    return found


def server_network(name):
    """The tunnel network of a world server, from the world's server table
    (id|name|country|profile|port|network a line), as the prefix its
    addresses start with."""
    for line in os.environ["WORLD_SERVERS"].splitlines():
        fields = line.split("|")
        if len(fields) == 6 and fields[1] == name:
            return fields[5].rsplit(".", 1)[0] + "."
    raise LookupError(name)


def openvpn_clients():
    """Pids of OpenVPN processes in this network namespace (the program's;
    the servers run in the server namespace)."""
    mine = os.readlink("/proc/self/ns/net")
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        with contextlib.suppress(OSError):
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "openvpn" and \
                    os.readlink(f"/proc/{pid}/ns/net") == mine:
                found.append(int(pid))
    return found


def document_id(page):
    """Tells one load of the page from the next."""
    return page.read("return performance.timeOrigin")


def tray_picture(run):
    """Which of its two pictures the tray shows."""
    icon = run.desktop.tray_icon()
    return "connected" if icon.endswith("-connected.png") and "not-connected" not in icon else "not-connected"


def tray_look(run):
    """The tray's picture and which of its items are enabled."""
    enabled = run.desktop.tray_enabled()
    return tray_picture(run), {k: enabled.get(k) for k in ("Connect", "Reconnect", "Disconnect")}


def wait_tray(run, page, look, timeout=20.0):
    return page.wait(f"the tray's {look} look", lambda: tray_picture(run) == look, timeout)


def register_one_click(run, p, at_greeting=None):
    """From the welcome screen to the connection screen of a new account.
    at_greeting(account, number_xpath), when given, runs while the greeting
    shows the new number, before Got It."""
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
    number_xpath = f"//*[normalize-space()={xpath_literal(grouped(number))}]"
    if at_greeting:
        at_greeting(accounts[-1], number_xpath)
    page.button("Got It").click()
    page.wait("the greeting sheet to close", lambda: not page.find_all(xpath=number_xpath), 10)
    return accounts[-1]


def what_covers(page, xpath):
    """What lies on top at the middle of the element at xpath: None when it
    is that element itself (or something inside it)."""
    return page.read("""
        const el = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE,
                                     null).singleNodeValue;
        if (!el) return "no such element";
        const r = el.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (top && el.contains(top)) return null;
        return top ? top.tagName.toLowerCase() + (top.className ? "." + String(top.className).trim()
            .split(/\\s+/).join(".") : "") : "nothing";""", xpath)


def check_greeting_uncovered(run, page, number_xpath):
    """The new account's number on top, no update sheet over the greeting."""
    covering = what_covers(page, number_xpath)
    sheets = len(page.find_all(css=".update-sheet"))
    run.check("no update sheet covers the new account's number", covering is None and not sheets,
              f"on top of the number: {covering}; update sheets: {sheets}")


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


def highlighted_countries(page):
    """The codes of the countries the map lights up (the focus or the
    selected one)."""
    return page.read("return [...document.querySelectorAll('.world-map path[data-role=\"selected\"],"
                     " .world-map path[data-role=\"focus\"]')].map(p => p.getAttribute('data-code'))")


def wait_map_drawn(page, timeout=30.0):
    """Until the map's countries are drawn and its view has come to rest."""
    page.wait("the map's countries", lambda: page.find_all(css=".world-map path"), timeout)
    return page.wait("the map at rest", lambda: map_settled(page), timeout)


def open_route(page, path):
    """Opens the page's route by its address, as a link to it would; the
    guards decide what is shown."""
    base = page.url.split("#", 1)[0]
    page.call("POST", "/url", {"url": f"{base}#{path}"})


def connect_from_window(run, page):
    """The main button from the disconnected screen; when the tunnel is up
    and the tray shows it."""
    page.button("Connect").click()
    wait_status(page, "connected", 90)
    connected_at = time.monotonic()
    # The device may be listed a moment after the status reached the page.
    with contextlib.suppress(TimeoutError):
        page.wait("the tunnel device", lambda: tunnel_devices() and openvpn_clients(), 10)
    run.check("connected: a tunnel device and the program's OpenVPN run", tunnel_devices() and openvpn_clients(),
              (tunnel_devices(), openvpn_clients()))
    wait_tray(run, page, "connected")
    return connected_at


def wait_tunnel_end(page, what="the tunnel's end", timeout=20.0):
    """Until no tunnel device and no OpenVPN of the program are left."""
    try:
        page.wait(what, lambda: not tunnel_devices() and not openvpn_clients(), timeout)
    except TimeoutError as e:
        left = {pid: open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode()
                for pid in openvpn_clients()}
        raise TimeoutError(f"{e}; tun devices {tunnel_devices()}, OpenVPN {left}") from None


def disconnect_from_window(page):
    """The main button from the connected screen; when the tunnel has ended."""
    page.button("Disconnect").click()
    wait_status(page, "disconnected", 30)
    wait_tunnel_end(page)
