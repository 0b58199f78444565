#!/usr/bin/env bash
# The provider's world on this machine: OpenVPN servers in a server network
# namespace, the provider stand-in in a client namespace.
#
#   world.sh up [-- COMMAND...]   builds the world and runs COMMAND in the client
#                                 namespace (with QVPN_API_BASE_URL and
#                                 QVPN_PROFILE_HOST set), or waits for Ctrl-C;
#                                 then removes everything it made
#     With WORLD_UPDATE_MATERIAL (a folder for the update key and certificates,
#     made there once) and WORLD_PROGRAM (the program) in the environment, the
#     world also offers a signed update of WORLD_PROGRAM, and COMMAND gets
#     APPIMAGE: the world's AppImage that runs WORLD_PROGRAM.
#   world.sh down ID|RUN_FOLDER   ends the world of that id (the number in its
#                                 namespaces' names, which world.sh up prints) or
#                                 run folder, and nothing else; a number that no
#                                 run folder and no namespace names is no world's
#   world.sh clean                removes what killed worlds left behind (their
#                                 namespaces and run folders, once their launcher
#                                 is gone) and says what; running worlds are not
#                                 touched
#   Both believe only run folders of the user running them that no one else may
#   write.
# Needs root.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/world_lib.sh"

case "${1:-}" in
  up)
    shift
    [ "${1:-}" = "--" ] && shift
    if [ "$(id -u)" -ne 0 ]; then
      echo "world.sh needs root (it makes network namespaces and tun devices); try: sudo $0 up" >&2
      exit 1
    fi
    e2e_require
    world_install_traps "${WORLD_LIMIT:-0}"
    if [ -n "$WORLD_UPDATE_MATERIAL" ]; then
      world_make_update_material "$WORLD_UPDATE_MATERIAL"
    fi
    world_up
    world_describe
    if [ $# -gt 0 ]; then
      appimage=()
      [ -z "$WORLD_APPIMAGE" ] || appimage=(APPIMAGE="$WORLD_APPIMAGE")
      # Waited for, not run in the foreground: a signal to the launcher
      # (Ctrl-C, world.sh down) then ends the world at once, COMMAND with it.
      ip netns exec "$E2E_NS_CLIENT" env QVPN_API_BASE_URL="$WORLD_API_BASE_URL" \
        QVPN_PROFILE_HOST="$WORLD_PROFILE_HOST" QVPN_WORLD_CTL="$WORLD_CTL" "${appimage[@]}" "$@" <&0 &
      e2e_track_pid $!
      rc=0
      wait $! || rc=$?
      exit "$rc"
    else
      echo "== the stand-in's messages (Ctrl-C ends the world):"
      tail -n +1 -f "$WORLD_LOG" &
      e2e_track_pid $!
      wait $! || true
    fi
    ;;
  down | clean)
    if [ "$(id -u)" -ne 0 ]; then
      echo "world.sh $1 needs root (it ends processes and removes network namespaces)" >&2
      exit 1
    fi
    if [ "$1" = clean ]; then
      world_clean
    elif [ $# -eq 2 ]; then
      world_down "$2"
    else
      echo "usage: $0 down ID|RUN_FOLDER (the id world.sh up printed; world.sh clean removes leftovers)" >&2
      exit 2
    fi
    ;;
  *)
    echo "usage: $0 up [-- COMMAND...] | down ID|RUN_FOLDER | clean" >&2
    exit 2
    ;;
esac
