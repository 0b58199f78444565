"""Waiting for a condition, for the window tests and the desktop benchmark."""
import time


def wait_until(what, condition, timeout=20.0, poll=0.1):
    end = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(poll)
