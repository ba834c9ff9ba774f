#!/usr/bin/env bash
# scripts/run as a newcomer meets it on a machine without a desktop session: a fresh clone of the checkout,
# `scripts/run` with no display and no session bus, then a registration through to the main page in the
# program's real X11 window (on the virtual display that scripts/run starts), typed and clicked with the X
# server's own key and pointer events (xdotool), and a stop with Ctrl-C. Checks on the way that only what
# running needs was built, that the throw-away keyring is announced and holds the program's secret, and that
# the stop leaves nothing running.
#
# Usage: run_test.sh CHECKOUT [CMAKE-ARGUMENT...]
# The clone builds in build/test with the CMAKE-ARGUMENTs (the settings of the tree running this test), so that
# the shared compiler cache already holds its objects. Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail
checkout=$1
shift
for tool in git Xvfb x11vnc xdotool dbus-daemon gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quorl-newcomer.XXXXXX")
run_pid=
finish() {
  status=$?
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "--- scripts/run's output (last lines)"
    tail -n 40 "$work/run.out" 2>/dev/null || true
    echo "--- the stand-in server's log (last lines)"
    tail -n 20 "$work/run-data/server.log" 2>/dev/null || true
  fi
  if [ -n "${QUORL_E2E_KEEP:-}" ]; then echo "keeping $work"; else rm -rf "$work"; fi
  exit "$status"
}
trap finish EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}
# Waits up to $2 seconds (default 120) for scripts/run's output to hold a line matching $1.
await_output() {
  local pattern=$1 seconds=${2:-120}
  for _ in $(seq $((seconds * 10))); do
    grep -q -- "$pattern" "$work/run.out" && return 0
    kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended before printing \"$pattern\""
    sleep 0.1
  done
  fail "scripts/run did not print \"$pattern\" within $seconds s"
}

git clone --quiet "$checkout" "$work/tessik"

# No display and no session bus, as on a fresh server; the run's own files stay inside the work folder.
mkdir -p "$work/tmp" "$work/runtime"
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/runtime" \
  TMPDIR="$work/tmp" QUORL_RUN_DIR="$work/run-data" QUORL_RUN_LISTEN=127.0.0.1:0 \
  QUORL_RUN_BUILD="$work/tessik/build/test" QUORL_RUN_CMAKE_ARGS="$*" \
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
  bash "$work/tessik/scripts/run" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!

await_output '^run: starting quorl-desktop' 1500

# Only what running needs was built: the program, the core library and the stand-in server, no test or
# benchmark.
build="$work/tessik/build/test"
for built in desktop/quorl-desktop testserver/quorl-testserver; do
  [ -x "$build/$built" ] || fail "$built was not built"
done
[ -n "$(find "$build" -name 'libquorl.so*' -print -quit)" ] || fail "the core library was not built"
extra=$(find "$build" -type f -perm -u+x \( -name '*_test' -o -name '*_bench' -o -name '*_fuzz' \) | head -n 5)
[ -z "$extra" ] || fail "scripts/run built more than running needs: $extra"

# The throw-away keyring and the virtual display are announced, with the VNC address to see the window.
grep -q 'THROW-AWAY keyring' "$work/run.out" || fail "the throw-away keyring is not announced"
grep -q 'VNC viewer at 127.0.0.1:[0-9]' "$work/run.out" || fail "no VNC address is printed"
display=$(sed -n 's/^run: no display found: the program runs on the virtual display \(:[0-9]*\).*/\1/p' "$work/run.out")
[ -n "$display" ] || fail "no virtual display is announced"
address=$(sed -n 's/^run: stand-in server at \([^ ]*\) .*/\1/p' "$work/run.out")
[ -n "$address" ] || fail "no server address is printed"
export DISPLAY=$display

xdo() { xdotool "$@" || fail "xdotool $*"; }
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^tessik$' | head -n 1) ||
  fail "the program's window did not appear"
echo "window $window on $display; server $address"
