"""The account's life in the window: signing out, signing in by account number,
a password reset with the code the provider mails, and a restart of the
program that keeps the login (its secrets in the desktop's secret store, the
rest in the store file and browser storage)."""
import glob
import os
import time

from harness import SECRET_KEYS, read_secrets, route, store_file, wait_route, wait_status
from steps import (SERVER, SERVER_CODE, SERVER_COUNTRY, SERVER_ID, choose_server, connect_from_window,
                   disconnect_from_window, document_id, grouped, highlighted_countries, map_settled, open_route,
                   openvpn_clients, register_one_click, tray_picture, tunnel_devices)
from webdriver import xpath_literal

BACKSPACE = "\ue003"
# The routes only a signed-in user reaches, and those only a signed-out one does.
SIGNED_IN_ROUTES = ("/dashboard", "/change-location", "/profile", "/subscribe")
SIGNED_OUT_ROUTES = ("/welcome", "/login", "/login-account", "/register")


def field(page, placeholder):
    return page.element(css=f"input[placeholder={xpath_literal(placeholder)}]")


def retype(element, text):
    """Empties a field with Backspace, as a person would, then types text."""
    current = element.property("value") or ""
    element.send_keys(BACKSPACE * len(current) + text)


def form_error(page, text, timeout=20.0):
    """The form's error line once it reads text."""
    def shown():
        found = page.find_all(css=".form-error__text")
        return found and found[0].text.strip() == text
    page.wait(f"the error line '{text}'", shown, timeout)


def on_dashboard(run, p):
    wait_route(p.page, "/dashboard", 30)
    wait_status(p.page, "disconnected", 30)


def sign_out(run, p, shot=None):
    """Profile screen, Logout, the dialog's Log out; ends on the welcome
    screen of the reloaded page."""
    page = p.page
    page.element(".dashboard__profile").click()
    wait_route(page, "/profile")
    page.element(".profile-logout").click()
    dialog = page.element(".profile-dialog")
    run.check("the logout dialog asks", "Are you sure you want to log out?" in dialog.text, dialog.text)
    if shot:
        run.screenshot(shot, p)
    before = document_id(page)
    page.element(".profile-dialog__confirm").click()
    # Signing out reloads the page: the welcome screen of the new page counts.
    page.wait("the page's reload", lambda: document_id(page) != before, 30)
    wait_route(page, "/welcome", 30)
    page.button("Log in by account number")


def register_with_email(run, p, email, password):
    page = p.page
    wait_route(page, "/welcome", 60)
    page.button("Create an Account").click()
    wait_route(page, "/register")
    field(page, "Email").send_keys(email)
    field(page, "Password").send_keys(password)
    page.button("Create Account").click()
    on_dashboard(run, p)
    made = [a for a in run.world.accounts() if a["email"] == email]
    run.check("the form registered the e-mail account at the stand-in", len(made) == 1, made)
    return made[0]


def log_in_with_email(page, email, password):
    wait_route(page, "/login")
    retype(field(page, "Email"), email)
    retype(field(page, "Password"), password)
    page.button("Log In").click()


def signed_in_secrets(run, number=None):
    found = read_secrets()
    run.check("the four sign-in secrets are in the keyring", all(found.values()),
              {k: bool(v) for k, v in found.items()})
    if number is not None:
        run.check("the keyring holds the account's number", found["account_number"] == number,
                  found["account_number"])
    return found


def scenario_sign_out(run):
    p = run.start_program()
    page = p.page
    account = register_one_click(run, p)
    signed_in_secrets(run, account["account_number"])
    # Signed out while the tunnel is up: signing out ends it.
    choose_server(run, page, SERVER_ID, SERVER_COUNTRY)
    wait_route(page, "/dashboard", 30)
    wait_status(page, "connected", 90)
    run.check("connected before signing out", tunnel_devices(), tunnel_devices())
    sign_out(run, p, shot="logout-dialog")
    run.screenshot("signed-out", p)
    run.check_until("signing out ended the tunnel: no tunnel device, no OpenVPN of the program",
                    lambda: (tunnel_devices(), openvpn_clients()), lambda seen: seen == ([], []), 20)
    run.check_until("the tray shows the tunnel's end", lambda: tray_picture(run),
                    lambda picture: picture == "not-connected", 20)
    left = {k: v for k, v in read_secrets().items() if v}
    run.check("signing out removed every secret from the keyring", not left, sorted(left))
    stored = store_file(run) or {}
    kept = [k for k in ("device_name", "auto_connect", "selected_server", *SECRET_KEYS) if k in stored]
    run.check("the store file keeps no login", not kept, kept)
    cleared = ("quelmar_vpn_home_cache_v1", "quelmar_vpn_bearer_token", "quelmar_vpn_device_name",
               "quelmar_vpn_account_number", "quelmar_vpn_username", "quelmar_vpn_password",
               "quelmar_vpn_auto_connect")
    local = page.read("return Object.keys(localStorage)")
    run.check("browser storage keeps no sign-in data", not set(cleared) & set(local), local)
    # The guards follow: every signed-in screen, opened by its address, leads
    # to the welcome screen now.
    for path in SIGNED_IN_ROUTES:
        open_route(page, path)
        run.check_until(f"signed out, {path} leads to the welcome screen", lambda: route(page),
                        lambda r: r == "/welcome", 20)
    page.button("Log In").click()
    wait_route(page, "/login")


def scenario_account_number_login(run):
    number = run.world.ctl("new")["account_number"]
    p = run.start_program()
    page = p.page
    wait_route(page, "/welcome", 60)
    page.button("Log in by account number").click()
    wait_route(page, "/login-account")
    box = page.element(css="input[placeholder='XXXX XXXX XXXX XXXX']")
    # A number no account has: the service's refusal is shown as it says it.
    box.send_keys("1234 5678 9012 3456")
    page.button("Log In").click()
    form_error(page, "No account with this account number")
    run.check("a refused number leaves the user on the form", route(page) == "/login-account", route(page))
    run.screenshot("account-number-refused", p)
    # Typed in groups as the profile screen shows it; sent without the blanks.
    retype(box, grouped(number))
    run.screenshot("account-number-typed", p)
    page.button("Log In").click()
    on_dashboard(run, p)
    run.screenshot("account-number-signed-in", p)
    signed_in_secrets(run, number)
    page.element(".dashboard__profile").click()
    wait_route(page, "/profile")
    run.check_until("the profile shows the number in groups of four",
                    lambda: page.element(".profile-account__number", shown=False).text.strip(),
                    lambda t: t == grouped(number), 20)
    run.screenshot("account-number-profile", p)
    # Signed in, the screens of signing in, opened by their address, lead to
    # the connection screen.
    for path in SIGNED_OUT_ROUTES:
        open_route(page, path)
        run.check_until(f"signed in, {path} leads to the connection screen", lambda: route(page),
                        lambda r: r == "/dashboard", 20)


def scenario_password_reset(run):
    email = f"reset-{os.getpid()}-{int(time.time())}@example.test"
    old, new = "first-Passw0rd", "second-Passw0rd"
    p = run.start_program()
    page = p.page
    register_with_email(run, p, email, old)
    sign_out(run, p)
    page.button("Log In").click()
    wait_route(page, "/login")
    page.button("Forgot Password?").click()
    wait_route(page, "/forgot-password")
    field(page, "name@example.com").send_keys(email)
    page.button("Send Code").click()
    wait_route(page, "/password-otp", 30)
    code = run.world.ctl("codes")["codes"].get(email)
    run.check("the stand-in issued a reset code", code and len(code) == 8, code)
    printed = f"== password reset code for {email}: {code}"
    run.check("the stand-in's log prints the code", printed in run.world.log_lines(), printed)
    boxes = page.wait("the eight code boxes", lambda: (lambda b: b if len(b) == 8 else None)(
        page.find_all(css=".code-input__box")), 20)
    confirm = page.element(".reset-code__confirm")
    run.check("Confirm waits for six digits", not confirm.enabled(), "enabled with no digit typed")
    run.screenshot("reset-code", p)
    # Typed in one go into the first box: each digit moves on to the next
    # box, and the eighth checks the code by itself.
    boxes[0].send_keys(code)
    wait_route(page, "/new-password", 30)
    where = page.read("return [localStorage.getItem('password_reset_email'),"
                      " localStorage.getItem('password_reset_code'), sessionStorage.getItem('password_reset_code')]")
    run.check("the address is handed over in browser storage, the accepted code only for the program's life",
              where == [email, None, code], where)
    run.check("the accepted code is in no file of the home", not files_holding(run.home, [code]),
              files_holding(run.home, [code]))
    field(page, "New password").send_keys(new)
    field(page, "Confirm new password").send_keys(new)
    run.screenshot("reset-new-password", p)
    page.button("Confirm").click()
    wait_route(page, "/login", 30)
    run.check("the login form comes back empty", field(page, "Email").property("value") == "",
              field(page, "Email").property("value"))
    left = page.read("return [localStorage.getItem('password_reset_email'),"
                     " sessionStorage.getItem('password_reset_code')]")
    run.check("the flow's hand-over keys are gone", left == [None, None], left)

    log_in_with_email(page, email, old)
    form_error(page, "Wrong e-mail address or password")
    run.check("the old password is refused", route(page) == "/login", route(page))
    run.screenshot("reset-old-password-refused", p)
    log_in_with_email(page, email, new)
    on_dashboard(run, p)
    run.screenshot("reset-signed-in", p)
    signed_in_secrets(run)


def files_holding(root, needles):
    """{needle: [paths]} of the files under root that hold the needle as UTF-8
    or as UTF-16 (the web view's storage keeps its texts so)."""
    found = {n: [] for n in needles}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            if os.path.islink(path) or not os.path.isfile(path):
                continue
            with open(path, "rb") as f:
                data = f.read()
            for n in needles:
                if n.encode() in data or n.encode("utf-16-le") in data:
                    found[n].append(os.path.relpath(path, root))
    return {n: paths for n, paths in found.items() if paths}


def scenario_restart(run):
    p = run.start_program()
    page = p.page
    account = register_one_click(run, p)
    choose_server(run, page, SERVER_ID, SERVER_COUNTRY)
    wait_route(page, "/dashboard", 30)
    wait_status(page, "connected", 90)
    # Disconnected by the user first: Quit leaves a running tunnel up on
    # purpose, and after a user's disconnect the next start does not connect
    # by itself.
    disconnect_from_window(page)
    before = signed_in_secrets(run, account["account_number"])
    server_id = page.read("return localStorage.getItem('vpn_selected_server_id')")
    run.check("browser storage holds the chosen server's id", server_id == SERVER_ID, server_id)

    run.desktop.tray_click("Quit")
    p.wait_exit(30)
    run.check("Quit from the tray ends the program with status 0", p.proc.returncode == 0, p.proc.returncode)
    stored = store_file(run)
    run.check("the store file survived the end with the chosen server",
              stored and (stored.get("selected_server") or {}).get("serverId") == SERVER_ID, stored)
    run.check("the store file holds no secret", not [k for k in SECRET_KEYS if k in stored], sorted(stored))

    p = run.start_program()
    page = p.page
    wait_route(page, "/dashboard", 60)
    wait_status(page, "disconnected", 30)
    run.check_until("after the restart the connection screen names the chosen server",
                    lambda: page.element(".dashboard__location-name", shown=False).property("textContent"),
                    lambda t: t == SERVER, 20)
    page.wait("the map at rest", lambda: map_settled(page), 20)
    lit = highlighted_countries(page)
    run.check(f"the map highlights the chosen server's country ({SERVER_CODE})", lit == [SERVER_CODE], lit)
    run.screenshot("restarted", p)
    server_id = page.read("return localStorage.getItem('vpn_selected_server_id')")
    run.check("browser storage survived the restart", server_id == SERVER_ID, server_id)
    kept = glob.glob(os.path.join(run.home, ".local", "share", "*", "localstorage", "*.localstorage"))
    run.check("browser storage lives in the user's home", kept, run.home)
    after = read_secrets()
    run.check("the keyring kept the same secrets over the restart", after == before,
              {k: after[k] == before[k] for k in SECRET_KEYS})
    # The OpenVPN credentials come back from the keyring: Connect works as before.
    connect_from_window(run, page)
    run.check_until("connected again after the restart: a tunnel device and the program's OpenVPN",
                    lambda: (tunnel_devices(), openvpn_clients()), lambda seen: seen[0] and seen[1], 10)
    run.screenshot("restarted-connected", p)
    disconnect_from_window(page)
    # The home data needs the token: the subscription reaching the screen shows it works.
    page.element(".dashboard__profile").click()
    wait_route(page, "/profile")
    page.wait("the subscription from the service", lambda: page.element(
        ".profile-chip", shown=False).attribute("data-chip") == "ok", 20)
    run.screenshot("restarted-profile", p)
    leaks = files_holding(run.home, [v for v in after.values() if v])
    named = {k: leaks[v] for k, v in after.items() if v in leaks}
    run.check("no file of the home holds a secret in clear", not named, named)


SCENARIOS = {
    "sign_out": scenario_sign_out,
    "account_number_login": scenario_account_number_login,
    "password_reset": scenario_password_reset,
    "restart": scenario_restart,
}
