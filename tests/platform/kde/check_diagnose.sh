#!/usr/bin/env bash
# Checks what HOST --diagnose prints in a KDE Plasma session (run under scripts/with-kwin.sh).
set -euo pipefail
out=$("$1" --diagnose)
printf '%s\n' "$out"
for expected in "session: Wayland" "XDG_CURRENT_DESKTOP=KDE" "input: evdev" \
  "screenshots: kde-screenshot2 (KWin offers org.kde.KWin.ScreenShot2" \
  "  not wlr-screencopy: the compositor does not offer zwlr_screencopy_manager_v1" \
  "front window: kwin-script (KWin runs our script through org.kde.kwin.Scripting)" \
  "  not wlr-foreign-toplevel: the compositor does not offer zwlr_foreign_toplevel_manager_v1"; do
  if ! grep -qF -- "$expected" <<<"$out"; then
    echo "check_diagnose: missing \"$expected\"" >&2
    exit 1
  fi
done
