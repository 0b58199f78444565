#!/usr/bin/env bash
# The add-ons' D-Bus tests, each on a private session bus of its own:
#   addons_dbus_test.sh TEST_BINARY WORK_DIR notifications|secrets|secrets-locked|no-secret-service
set -euo pipefail
bin="$1"; work="$2"; which="$3"
rm -rf "$work"; mkdir -p "$work/home"
# The bus's socket goes into a short folder of its own: under a deep build
# tree its path would pass the length a socket address can hold.
run="$(mktemp -d /tmp/qvpn-bus.XXXXXX)"
trap 'rm -rf -- "$run"' EXIT
chmod 700 "$run"
export HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" XDG_CONFIG_HOME="$work/home/.config"
export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$run"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

# A bus without activatable services: nothing is started behind the test's back.
cat >"$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

case "$which" in
  notifications)
    dbus-run-session --config-file="$work/bus.conf" -- "$bin" --gtest_filter='Notifications.*' ;;
  no-secret-service)
    dbus-run-session --config-file="$work/bus.conf" -- "$bin" --gtest_filter='SecretsWithoutService.*' ;;
  secrets|secrets-locked)
    suite=SecretsWithService
    [ "$which" = secrets ] || suite=SecretsLocked
    command -v gnome-keyring-daemon >/dev/null || { echo "gnome-keyring-daemon is not installed"; exit 1; }
    # Beside the login keyring, one that keeps no password and so stays
    # unlocked: the daemon loads it from its file at start.
    if [ "$which" = secrets-locked ]; then
      mkdir -p "$XDG_DATA_HOME/keyrings"
      printf '[keyring]\ndisplay-name=unlocked\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
        >"$XDG_DATA_HOME/keyrings/unlocked.keyring"
    fi
    # A new login keyring, created unlocked with a password given on standard input.
    dbus-run-session --config-file="$work/bus.conf" -- sh -c '
      printf "test-keyring-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
      for i in $(seq 100); do
        gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
          --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true && break
        sleep 0.1
      done
      "$0" --gtest_filter="$1.*"; rc=$?
      gdbus call --session --dest org.gnome.keyring --object-path /org/gnome/keyring/daemon \
        --method org.gnome.keyring.Daemon.Quit >/dev/null 2>&1 || true
      exit $rc' "$bin" "$suite" ;;
  *) echo "unknown part: $which"; exit 2 ;;
esac
