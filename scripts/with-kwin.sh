#!/usr/bin/env bash
# Runs a command beside a private headless KWin (KDE Plasma's compositor), then ends it again:
#   - kwin_wayland with its virtual backend (no GPU, no input devices), one output of 1280x720, no
#     XWayland, no lock screen, on a session bus of its own;
#   - Debian's kwin_wayland carries a file capability (cap_sys_resource), which makes exec fail
#     where capabilities cannot be raised (containers): a copy of the binary, which has none, runs;
#   - KWin and the command share a home folder made for this run (KWin reads desktop entries from
#     its XDG_DATA_HOME, so a per-user desktop entry written by the command is seen by KWin). As
#     root KWin runs as root: unlike sway it does not refuse to.
# Every run starts from scratch and removes what it created, so the script can run any number of
# times, also concurrently, without a terminal and without network.
#
# Usage: scripts/with-kwin.sh COMMAND [ARG...]
# Exported to COMMAND: XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS, HOME,
# XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_SESSION_TYPE=wayland, XDG_CURRENT_DESKTOP=KDE,
# KELVORA_KWIN_OUTPUT_SIZE (1280x720) and KELVORA_KWIN_LOG (KWin's output); DISPLAY is removed, so
# that programs see a pure Wayland session.
# Exit status: COMMAND's; 64 without a command; 69 when the compositor could not be started.
set -euo pipefail

readonly width=1280 height=720
readonly socket=wayland-kelvora

die() {
  echo "with-kwin: $*" >&2
  exit 69
}

[ $# -gt 0 ] || {
  echo "usage: with-kwin.sh COMMAND [ARG...]" >&2
  exit 64
}
kwin=$(command -v kwin_wayland) || die "'kwin_wayland' not found (package kwin-wayland); run scripts/install-deps.sh"
command -v dbus-daemon >/dev/null 2>&1 || die "'dbus-daemon' not found (package dbus)"

work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-kwin.XXXXXX")
kwin_pid=""
bus_pid=""
stop() {
  local pid=$1
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || return 0
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
cleanup() {
  stop "$kwin_pid"
  stop "$bus_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -m 700 "$work/run" "$work/home"
cp "$kwin" "$work/kwin_wayland"

# The session bus: a private dbus-daemon, its address read from the pipe it prints to.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus" >"$work/bus.log" 2>&1 &
bus_pid=$!
for _ in $(seq 100); do [ -S "$work/bus" ] && break; sleep 0.05; done
[ -S "$work/bus" ] || die "the session bus did not start: $(cat "$work/bus.log")"

export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config" XDG_CACHE_HOME="$HOME/.cache"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"

# OpenGL compositing (Mesa's llvmpipe without a GPU): KWin's screenshot effect, which serves
# org.kde.KWin.ScreenShot2, is not offered with QPainter compositing.
"$work/kwin_wayland" --virtual --no-lockscreen --socket "$socket" \
  --width "$width" --height "$height" >"$work/kwin.log" 2>&1 &
kwin_pid=$!

tries=0
# Ready once the socket answers and the effects are loaded (the screenshot effect owns its name).
until [ -S "$XDG_RUNTIME_DIR/$socket" ] &&
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.kde.KWin.ScreenShot2 2>/dev/null | grep -q "boolean true"; do
  tries=$((tries + 1))
  if [ "$tries" -gt 600 ] || ! kill -0 "$kwin_pid" 2>/dev/null; then
    die "kwin_wayland did not start: $(tail -n 20 "$work/kwin.log")"
  fi
  sleep 0.1
done

export WAYLAND_DISPLAY=$socket XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=KDE
export KELVORA_KWIN_OUTPUT_SIZE="${width}x${height}" KELVORA_KWIN_LOG="$work/kwin.log"
status=0
"$@" || status=$?
exit "$status"
