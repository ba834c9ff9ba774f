#!/usr/bin/env bash
# scripts/run as a newcomer meets it on a machine without a desktop session: a fresh clone of the checkout,
# `scripts/run` with no display and no session bus, then a registration through to the main page in the
# program's real X11 window (on the virtual display that scripts/run starts), typed and clicked with the X
# server's own key and pointer events (xdotool), and a stop. Checks on the way that only what
# running needs was built, that the throw-away keyring is announced and holds the program's secret, and that
# the stop leaves nothing running.
#
# Where to click is learnt from a shadow: the end-to-end tests' driver (DRIVER, from the tree running this
# test), the same screens in a window of the same size on a virtual display of its own, taken through the
# same pages a step ahead; it only says where an element is, the program itself is never looked into. That
# the program reached the main page shows on the stand-in server: the new account's device authenticates,
# which the program does only once unlocked.
#
# Usage: run_test.sh CHECKOUT DRIVER [CMAKE-ARGUMENT...]
# The clone builds in build/test with the CMAKE-ARGUMENTs (the settings of the tree running this test), so that
# the shared compiler cache already holds its objects. Exits 77 (skipped) when a tool it needs is missing.
set -euo pipefail
checkout=$1
driver=$2
shift 2
for tool in git Xvfb x11vnc xdotool dbus-daemon gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/quorl-newcomer.XXXXXX")
run_pid= shadow_xvfb=
# Bash forgets a coprocess's pid once it has ended, so the shadow is stopped only while it still runs.
stop_shadow() {
  if [ -n "${SHADOW_PID:-}" ]; then
    local pid=$SHADOW_PID
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}
finish() {
  status=$?
  stop_shadow
  [ -z "$shadow_xvfb" ] || { kill "$shadow_xvfb" 2>/dev/null || true; wait "$shadow_xvfb" 2>/dev/null || true; }
  if [ -n "$run_pid" ] && kill -0 "$run_pid" 2>/dev/null; then
    kill -TERM "$run_pid" 2>/dev/null || true
    wait "$run_pid" 2>/dev/null || true
  fi
  if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "--- scripts/run's output (last lines)"
    tail -n 40 "$work/run.out" 2>/dev/null || true
    echo "--- the stand-in server's log (last lines)"
    tail -n 20 "$work/run-data/server.log" 2>/dev/null || true
    echo "--- the shadow's log (last lines)"
    tail -n 20 "$work/shadow/log" 2>/dev/null || true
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

# A sanitized program: its leaks are the end-to-end tests' concern, and the X keyboard library's bounded
# strndup of the server's replies is no overflow.
asan="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0:strict_string_checks=0"

# No display and no session bus, as on a fresh server; the run's own files stay inside the work folder.
# scripts/run gets a process group of its own, as a terminal's foreground job has, so that the stop below
# can send Ctrl-C's SIGINT to the whole group.
mkdir -p "$work/tmp" "$work/runtime" "$work/run-data"
# The log of an earlier run, which this run must keep beside its own.
echo "the previous run's last line" >"$work/run-data/server.log"
set -m
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$work/runtime" \
  TMPDIR="$work/tmp" QUORL_RUN_DIR="$work/run-data" QUORL_RUN_LISTEN=127.0.0.1:0 \
  QUORL_RUN_BUILD="$work/tessik/build/test" QUORL_RUN_CMAKE_ARGS="$*" \
  ASAN_OPTIONS="$asan" \
  bash "$work/tessik/scripts/run" >"$work/run.out" 2>&1 </dev/null &
run_pid=$!
set +m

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
# The server answers the connection test's media probe, over UDP and TCP, so that calls test as reachable.
grep 'listening' "$work/run-data/server.log" | grep -q 'udp+tcp' ||
  fail "the stand-in server offers no media probe: $(grep listening "$work/run-data/server.log")"
grep -qx "the previous run's last line" "$work/run-data/server.previous.log" 2>/dev/null ||
  fail "the previous run's server log was not kept as server.previous.log"
export DISPLAY=$display

xdo() { xdotool "$@" || fail "xdotool $*"; }
window=$(timeout 120 xdotool search --sync --onlyvisible --name '^tessik$' | head -n 1) ||
  fail "the program's window did not appear"
echo "window $window on $display; server $address"
eval "$(xdotool getwindowgeometry --shell "$window")"
window_x=$X window_y=$Y
[ "$WIDTH" -gt 0 ] || fail "the window has no size"

# The shadow: the driver on a virtual display of its own, with its own keyring and data.
mkdir -p "$work/shadow/home" "$work/shadow/runtime"
chmod 700 "$work/shadow/runtime"
: >"$work/shadow/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/shadow/display" 2>"$work/shadow/xvfb.log" &
shadow_xvfb=$!
for _ in $(seq 200); do grep -q '[0-9]' "$work/shadow/display" && break; sleep 0.05; done
grep -q '[0-9]' "$work/shadow/display" || fail "the shadow's virtual display did not start"
coproc SHADOW {
  env DISPLAY=":$(head -n 1 "$work/shadow/display")" QT_QPA_PLATFORM=xcb HOME="$work/shadow/home" \
    XDG_DATA_HOME="$work/shadow/home/data" XDG_CONFIG_HOME="$work/shadow/home/config" \
    XDG_CACHE_HOME="$work/shadow/home/cache" XDG_RUNTIME_DIR="$work/shadow/runtime" TMPDIR="$work/tmp" \
    ASAN_OPTIONS="$asan" \
    sh "$checkout/scripts/keyring-session" "$driver" 2>"$work/shadow/log"
}
# shadow COMMAND: the driver's answer to COMMAND, in $answer.
shadow() {
  local line
  printf '%s\n' "$1" >&"${SHADOW[1]}"
  while IFS= read -r -t 60 line <&"${SHADOW[0]}"; do
    case $line in
      "driver: ok"*) answer=${line#driver: ok}; answer=${answer# }; return 0 ;;
      "driver: fail"*) fail "shadow: $1 -> ${line#driver: }" ;;
    esac
  done
  fail "shadow: no answer to $1"
}
IFS= read -r -t 60 answer <&"${SHADOW[0]}" && [ "$answer" = "driver: ok ready" ] || fail "the shadow did not start"

# click NAME: the X pointer clicks where NAME lies in the shadow's window, then the shadow clicks it too.
click() {
  shadow "where $1"
  set -- "$1" $answer
  xdo mousemove $((window_x + $4)) $((window_y + $5)) click 1
  shadow "click $1"
}
# The program a step behind the shadow gets a moment to catch up (its state is not looked into).
pause() { sleep 2; }
# type TEXT: keys as typed on the keyboard.
type_keys() { xdo type --delay 40 "$1"; }

# Welcome, the server page (its address field has the keyboard), the trust dialog.
shadow "wait welcome.register enabled = true"
click welcome.register
shadow "wait server.address visible = true"
pause
xdo key ctrl+a  # the field suggests an address: selected whole and typed over
type_keys "$address"
xdo key Return
shadow "fill server.address $address"
shadow "key server.address Return"
shadow "wait servertrust.fingerprint text ~ ^([0-9A-F]{4} )+[0-9A-F]{4}\$"
pause  # the newcomer's probe answers about as fast as the shadow's
click servertrust.confirm

# The entropy pad has the keyboard; then the passphrase, a username and the unlock password.
shadow "wait register.entropyPad visible = true"
type_keys "qwertyuiopasdfghjklzxcvbnm1234567890,./;-="
shadow "type register.entropyPad qwertyuiopasdfghjklzxcvbnm1234567890abcd"
shadow "wait register.passphrase text ~ ^[a-z]+( [a-z]+){11}\$"
pause
click register.confirmSaved
shadow "where register.username"
set -- $answer
xdo mousemove $((window_x + $3)) $((window_y + $4)) click 1
# Keys typed on the pad after the passphrase showed went into the username, which has the keyboard by then:
# the person selects what is there and types over it.
xdo key ctrl+a
type_keys newcomer
shadow "type register.username shadow"
shadow "wait register.usernameStatus available = true"
pause  # the newcomer's username check on loopback
click register.submit
shadow "wait setpw.password visible = true"
pause
for field in setpw.password setpw.confirm; do
  shadow "where $field"
  set -- $answer
  xdo mousemove $((window_x + $3)) $((window_y + $4)) click 1
  type_keys "correct horse battery"
done
xdo key Return
stop_shadow

# The main page: the new account registered and its device authenticated with the server.
log="$work/run-data/server.log"
for _ in $(seq 600); do
  grep -q 'device authenticated.*newcomer' "$log" && break
  sleep 0.1
done
grep -q 'account registered.*newcomer' "$log" || fail "the account was not registered"
grep -q 'device authenticated.*newcomer' "$log" || fail "the program did not come online after registering"
[ -s "$work/run-data/keyring/data/keyrings/login.keyring" ] || fail "the throw-away keyring was not kept in the run folder"

# Ctrl-C, as a terminal sends it, to every process of the foreground group: the program quits with status 0
# (the virtual display stays until it has), then everything scripts/run started stops.
kill -INT -- -"$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=
[ "$status" -eq 0 ] || fail "scripts/run ended with status $status after the stop"
grep -q 'quorl-desktop ended (exit status 0)' "$work/run.out" || fail "the program did not end cleanly"
left=$(pgrep -f -- "$work/(tessik|run-data|tmp)" || true)
[ -z "$left" ] || fail "processes left running: $(ps -o pid=,args= -p "$(echo $left | tr ' ' ,)")"
[ ! -e "/tmp/.X11-unix/X${display#:}" ] || fail "the virtual display $display is still there"
echo "newcomer path passed"
