#!/usr/bin/python3
"""The window scenarios: what a user does, through the real window.

    scenarios.py PROGRAM OUT SCENARIO...

Every scenario_*.py beside this file contributes its SCENARIOS. Each scenario
gets a new user (home, keyring, page storage) and the running world;
run.check() records and asserts, run.screenshot() photographs the window.
Acting is done only with pointer and key input through WebDriver; the page is
read, never called.
"""
import glob
import importlib
import os
import sys

import harness


def collect():
    found = {}
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "scenario_*.py"))):
        module = importlib.import_module(os.path.basename(path)[:-3])
        for name, fn in module.SCENARIOS.items():
            if name in found:
                raise SystemExit(f"scenario {name} is defined twice")
            found[name] = fn
    return found


if __name__ == "__main__":
    sys.exit(harness.main(collect(), sys.argv))
