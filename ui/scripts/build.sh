#!/usr/bin/env bash
# Builds the web UI into $1 (the CMake build passes its own directory) and
# touches the stamp file $2 when given.
#   build.sh OUT_DIR [STAMP]
#   build.sh --deps-only      only installs node_modules (the UI tests need it)
# The build settings come from the QVPN_* variables of the environment
# (src/config.ts); an unset one keeps the UI's default.
# Several build trees may build at once: one lock covers node_modules and the build.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
exec 9>"$here/.build.lock"
flock 9
# npm ci wipes node_modules; only run it when the lock file changed since the last install.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
  touch node_modules/.package-lock.json
fi
[ "${1:-}" = "--deps-only" ] && exit 0
out="$1"
stamp="${2:-}"
npx --no-install tsc --noEmit
npx --no-install vite build --logLevel warn --outDir "$out" --emptyOutDir
if [ -n "$stamp" ]; then touch "$stamp"; fi
