#!/usr/bin/env bash
# Runs one test with a private HOME and XDG directories and, unless --no-display is given,
# its own display server and its own session bus: Xvfb, or with --wayland a headless sway. Xvfb
# picks a free display itself (-displayfd), so tests can run in parallel without racing for
# display numbers; each sway has a runtime directory of its own.
set -euo pipefail

display=1
wayland=0
if [[ "${1:-}" == "--no-display" ]]; then display=0; shift; fi
if [[ "${1:-}" == "--wayland" ]]; then wayland=1; shift; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/ivra-test.XXXXXX")
xvfb_pid=""
compositor_pid=""
compositor_runtime=""
# Never changes the test's own exit status: web processes can outlive the test by a moment and
# still be writing into the temporary home, so removal is retried for a while and then left.
cleanup() {
  [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
  if [[ -n "$compositor_pid" ]]; then
    kill -CONT "$compositor_pid" 2>/dev/null || true
    kill "$compositor_pid" 2>/dev/null || true
  fi
  [[ -n "$compositor_runtime" ]] && rm -rf "$compositor_runtime"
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
export NO_AT_BRIDGE=1 LIBGL_ALWAYS_SOFTWARE=1 MESA_SHADER_CACHE_DISABLE=true

if [[ $wayland == 1 ]]; then
  # sway refuses to run as root: there it runs as nobody, in a runtime directory of its own outside
  # the test's (which nobody cannot enter). The clients reach its socket through a link in their own
  # runtime directory, where WebKit's sandbox looks for it too. New windows float, so that they
  # keep the size they ask for, and an activation with a valid token moves the focus.
  compositor_runtime=$(mktemp -d "${TMPDIR:-/tmp}/ivra-sway.XXXXXX")
  printf '%s\n' "xwayland disable" "output HEADLESS-1 resolution 1920x1200" "default_border none" \
    "default_floating_border none" 'for_window [title=".*"] floating enable' \
    "focus_on_window_activation focus" > "$compositor_runtime/config"
  chmod 0700 "$compositor_runtime"
  as_user=()
  if [[ $(id -u) == 0 ]]; then
    chown -R 65534:65534 "$compositor_runtime"
    as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups)
  fi
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 XDG_RUNTIME_DIR="$compositor_runtime" \
    "${as_user[@]}" sway -c "$compositor_runtime/config" >"$work/sway.log" 2>&1 &
  compositor_pid=$!
  socket="" ipc=""
  for _ in $(seq 1200); do
    socket=$(cd "$compositor_runtime" && ls wayland-? 2>/dev/null | head -n1 || true)
    ipc=$(ls "$compositor_runtime"/sway-ipc.*.sock 2>/dev/null | head -n1 || true)
    [[ -n "$socket" && -n "$ipc" ]] && break
    kill -0 "$compositor_pid" 2>/dev/null || break
    sleep 0.05
  done
  if [[ -z "$socket" || -z "$ipc" ]]; then
    echo "run-headless.sh: sway did not start:" >&2
    cat "$work/sway.log" >&2
    exit 1
  fi
  ln -s "$compositor_runtime/$socket" "$XDG_RUNTIME_DIR/$socket"
  export GDK_BACKEND=wayland WAYLAND_DISPLAY="$socket" SWAYSOCK="$ipc" IVRA_COMPOSITOR_PID="$compositor_pid"
  unset DISPLAY
  status=0
  dbus-run-session -- "$@" || status=$?
  exit $status
fi

export GDK_BACKEND=x11
unset WAYLAND_DISPLAY SWAYSOCK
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
