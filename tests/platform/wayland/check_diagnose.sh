#!/usr/bin/env bash
# Checks what HOST --diagnose prints: each EXPECTED text must be part of it. Without any, the lines of
# a wlroots session (run under scripts/with-sway.sh).
# Usage: check_diagnose.sh HOST [EXPECTED...]
set -euo pipefail
host=$1
shift
if [ $# -eq 0 ]; then
  set -- "session: Wayland" "input: evdev" "  not x11-xinput2: no X display" "screenshots: wlr-screencopy" \
    "  not kde-screenshot2: " "front window: wlr-foreign-toplevel" "  not gnome-shell-extension: "
fi
out=$("$host" --diagnose)
printf '%s\n' "$out"
for expected in "$@"; do
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "check_diagnose: missing \"$expected\"" >&2
    exit 1
  fi
done
