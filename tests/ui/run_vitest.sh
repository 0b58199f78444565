#!/usr/bin/env bash
# Runs one Vitest configuration of the web UI.
#   run_vitest.sh UI_DIR CONFIG
# Holds the UI build's lock shared while it runs: an npm ci of another build
# tree (which replaces node_modules) waits for it, and it for that.
set -euo pipefail
cd "$1"
exec 9>"$1/.build.lock"
flock -s 9
export NO_COLOR=1
# ctest runs other tests beside this one: two workers, not one per core (with
# one per core on a busy machine, workers missed their start-up deadline).
exec npx --no-install vitest run --config "$2" --reporter=verbose --maxWorkers=2
