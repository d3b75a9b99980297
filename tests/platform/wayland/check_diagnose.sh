#!/usr/bin/env bash
# Checks what HOST --diagnose prints in a wlroots session (run under scripts/with-sway.sh).
set -euo pipefail
out=$("$1" --diagnose)
printf '%s\n' "$out"
for expected in "session: Wayland" "input: evdev" "  not x11-xinput2: no X display" "screenshots: wlr-screencopy" \
  "  not kde-screenshot2: " "front window: wlr-foreign-toplevel" "  not gnome-shell-extension: "; do
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "check_diagnose: missing \"$expected\"" >&2
    exit 1
  fi
done
