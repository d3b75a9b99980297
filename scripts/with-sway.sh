#!/usr/bin/env bash
# Runs a command beside a private headless sway (wlroots) compositor, then ends the compositor again:
#   - sway with the headless backend and the software renderer (no GPU, no input devices), one
#     output HEADLESS-1 of 1280x720 filled with the solid colour #3366cc, no XWayland, no bar;
#   - sway refuses to run as root: as root the compositor runs as the unprivileged system user
#     "kelvora-sway" (created on first use), in a runtime folder of its own that the command, as
#     root, can still reach. As any other user it runs as that user.
# Every run starts from scratch and removes what it created (the user is kept), so the script can
# run any number of times, also concurrently, without a terminal and without network.
#
# Usage: scripts/with-sway.sh COMMAND [ARG...]
# Exported to COMMAND: XDG_RUNTIME_DIR (the compositor's), WAYLAND_DISPLAY, SWAYSOCK,
# KELVORA_SWAY_BACKGROUND (the output's colour as RRGGBB) and KELVORA_SWAY_OUTPUT (its name);
# DISPLAY is removed, so that programs see a pure Wayland session.
# Exit status: COMMAND's; 64 without a command; 69 when the compositor could not be started.
set -euo pipefail

readonly background=3366cc
readonly output=HEADLESS-1
readonly sway_user=kelvora-sway

die() {
  echo "with-sway: $*" >&2
  exit 69
}

[ $# -gt 0 ] || {
  echo "usage: with-sway.sh COMMAND [ARG...]" >&2
  exit 64
}
command -v sway >/dev/null 2>&1 || die "'sway' not found (package sway); run scripts/install-deps.sh"

runtime=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-sway.XXXXXX")
sway_pid=""
cleanup() {
  if [ -n "$sway_pid" ] && kill -0 "$sway_pid" 2>/dev/null; then
    kill "$sway_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$sway_pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$sway_pid" 2>/dev/null || true
  fi
  rm -rf "$runtime"
}
trap cleanup EXIT

cat >"$runtime/config" <<EOF
output $output mode 1280x720 bg #$background solid_color
xwayland disable
EOF
chmod 755 "$runtime"
chmod 644 "$runtime/config"

run_as=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id "$sway_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$sway_user" 2>/dev/null ||
      id "$sway_user" >/dev/null 2>&1 || die "cannot create the user $sway_user"
  fi
  mkdir -m 700 "$runtime/run"
  chown "$sway_user" "$runtime/run"
  run_as=(setpriv --reuid="$sway_user" --regid="$(id -g "$sway_user")" --clear-groups --)
else
  mkdir -m 700 "$runtime/run"
fi
readonly rundir="$runtime/run"

# The compositor's own environment is minimal: nothing of the caller's session leaks into it.
"${run_as[@]}" env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$rundir" XDG_RUNTIME_DIR="$rundir" \
  WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 \
  sway --config "$runtime/config" >"$runtime/sway.log" 2>&1 &
sway_pid=$!

tries=0
until socket=$(ls "$rundir"/sway-ipc.*.sock 2>/dev/null) && [ -S "$rundir/wayland-1" ] &&
  SWAYSOCK="$socket" swaymsg -t get_outputs >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 100 ] || ! kill -0 "$sway_pid" 2>/dev/null; then
    die "sway did not start: $(tail -n 20 "$runtime/sway.log")"
  fi
  sleep 0.1
done

export XDG_RUNTIME_DIR="$rundir" WAYLAND_DISPLAY=wayland-1 SWAYSOCK="$socket"

# The background is drawn by swaybg, a client that sway starts once the output exists, some time
# after sway answers; until then the output shows sway's own grey. Commands that look at the desktop
# expect the background, so wait for it (grim reads one pixel as binary PPM: its last three bytes).
if command -v grim >/dev/null 2>&1; then
  tries=0
  until [ "$(grim -g '0,0 1x1' -t ppm - 2>/dev/null | tail -c 3 | od -An -tx1 | tr -d ' \n')" = "$background" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$sway_pid" 2>/dev/null; then
      die "sway did not draw its background: $(tail -n 20 "$runtime/sway.log")"
    fi
    sleep 0.1
  done
fi

export KELVORA_SWAY_BACKGROUND=$background KELVORA_SWAY_OUTPUT=$output
unset DISPLAY
status=0
"$@" || status=$?
exit "$status"
