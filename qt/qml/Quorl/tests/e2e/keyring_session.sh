#!/bin/sh
# keyring_session.sh COMMAND [ARG...]
# Runs COMMAND inside a private D-Bus session bus that activates nothing, beside a headless
# gnome-keyring-daemon whose login keyring is created unlocked in a scratch home. Exits 77 (skipped), saying
# why, when one of those programs is missing.
set -eu

if [ -z "${QUORL_KEYRING_SESSION:-}" ]; then
  for program in dbus-run-session dbus-daemon dbus-send gnome-keyring-daemon; do
    if ! command -v "$program" >/dev/null 2>&1; then
      echo "skipped: $program is not installed (packages dbus, gnome-keyring)"
      exit 77
    fi
  done
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/quorl-keyring.XXXXXX")
  cat >"$scratch/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$scratch</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  status=0
  QUORL_KEYRING_SESSION=$scratch dbus-run-session --config-file="$scratch/session.conf" -- sh "$0" "$@" || status=$?
  rm -rf "$scratch"
  exit "$status"
fi

# Inside the bus: the keyring daemon gets a home of its own, so that nothing of the user's is touched.
home=$QUORL_KEYRING_SESSION/keyring-home
mkdir -p "$home/data" "$home/config" "$home/cache" "$home/run"
chmod 700 "$home/run"
printf '%s' keyring-test-password | HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config \
  XDG_CACHE_HOME=$home/cache XDG_RUNTIME_DIR=$home/run DISPLAY= WAYLAND_DISPLAY= \
  gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill $keyring 2>/dev/null || true; wait $keyring 2>/dev/null || true' EXIT

owned() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}
tries=0
until owned; do
  tries=$((tries + 1))
  if [ "$tries" -ge 200 ]; then
    echo "gnome-keyring-daemon did not register org.freedesktop.secrets" >&2
    exit 1
  fi
  sleep 0.05
done

status=0
"$@" || status=$?
exit "$status"
