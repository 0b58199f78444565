#!/usr/bin/python3
"""The product's executable lets no WebDriver session drive its window, even
when its remote inspector is switched on from outside (the variable WebKit
reads): automation is allowed only in the window tests' build.

    automation_refused.py PRODUCT_PROGRAM OUT
"""
import os
import subprocess
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import READY_LINE, wait_until  # noqa: E402
from webdriver import Driver, free_port, inspector_env  # noqa: E402

program, out = sys.argv[1], sys.argv[2]
os.makedirs(os.path.join(out, "home"), exist_ok=True)
port = free_port()
env = inspector_env(port)
env.update(HOME=os.path.join(out, "home"), XDG_CONFIG_HOME=os.path.join(out, "home", ".config"))
log_path = os.path.join(out, "program.log")
with open(log_path, "wb") as log:
    proc = subprocess.Popen([program], stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
try:
    wait_until("the program's set-up", lambda: READY_LINE in open(log_path, errors="replace").read(), 90)
    # The inspector is listening: what follows is the automation's refusal.
    with socket.create_connection(("127.0.0.1", port), timeout=5):
        pass
    driver = Driver(port, os.path.join(out, "webdriver.log"))
    try:
        try:
            session = driver.session(timeout=15)
        except RuntimeError as e:
            print(f"ok   no session on the product's window: {e}")
            rc = 0
        else:
            print(f"FAIL the product's window accepted a WebDriver session: {session.url}")
            session.end()
            rc = 1
    finally:
        driver.stop()
    if proc.poll() is not None:
        print(f"FAIL the program ended ({proc.returncode}) instead of refusing the session")
        rc = 1
finally:
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
sys.exit(rc)
