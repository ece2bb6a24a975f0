#!/usr/bin/env bash
# Runs one test with a private HOME and XDG directories and, unless --no-display is given,
# its own Xvfb display and its own session bus. Xvfb picks a free display itself (-displayfd),
# so tests can run in parallel without racing for display numbers.
set -euo pipefail

display=1
if [[ "${1:-}" == "--no-display" ]]; then display=0; shift; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-test.XXXXXX")
xvfb_pid=""
# Never changes the test's own exit status: web processes can outlive the test by a moment and
# still be writing into the temporary home, so removal is retried for a while and then left.
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  for _ in $(seq 25); do
    rm -rf "$work" 2>/dev/null && return 0
    sleep 0.2
  done
  echo "run-headless.sh: could not remove $work" >&2
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache" XDG_STATE_HOME="$HOME/.local/state"
export XDG_RUNTIME_DIR="$work/runtime"
export IVRA_TEST_WORK="$work"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"
mkdir -m 0700 -p "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

if [[ $display == 0 ]]; then
  unset DISPLAY WAYLAND_DISPLAY
  "$@"
  exit $?
fi

# A shader cache would only be written into the throw-away home.
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true
unset WAYLAND_DISPLAY
fifo="$work/displayfd"
mkfifo "$fifo"
# -noreset: by default the server resets itself when its last client leaves; a test that starts
# one client after another (forked children) then connects during the reset, and the connection is
# refused or never answered.
Xvfb -displayfd 5 -screen 0 1920x1200x24 -nolisten tcp -noreset 5>"$fifo" 2>"$work/xvfb.log" &
xvfb_pid=$!
read -r num < "$fifo"
export DISPLAY=":$num"
status=0
dbus-run-session -- "$@" || status=$?
exit $status
