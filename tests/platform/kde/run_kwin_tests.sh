#!/usr/bin/env bash
# The KDE Plasma backends' tests under scripts/with-kwin.sh, in two steps:
#   1. the test program as it is: no desktop entry names it, so KWin refuses it screenshots;
#   2. the test program installed as the program of a bundle by the bundle's own install.sh, into a
#      home folder whose name needs quoting in the desktop entry (a space); KWin then lets it take
#      screenshots, because the installed desktop entry names it and lists org.kde.KWin.ScreenShot2.
#      (KWin 5.27 does not match a path with a double quote in it, however it is quoted.)
# Usage: run_kwin_tests.sh TEST_PROGRAM DESKTOP_ENTRY INSTALL_SH   (DESKTOP_ENTRY: the built one)
set -euo pipefail
test_program=$1 entry=$2 install_sh=$3
[ -n "${KELVORA_KWIN_OUTPUT_SIZE:-}" ] || { echo "run_kwin_tests: run under scripts/with-kwin.sh" >&2; exit 2; }

"$test_program" --gtest_filter='-*Authorised*'

# A bundle whose program is the test program.
work=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-kwin-bundle.XXXXXX")
trap 'rm -rf "$work"' EXIT
bundle="$work/bundle"
mkdir -p "$bundle/bin" "$bundle/share/applications"
cp "$test_program" "$bundle/bin/kelvora"
cp "$entry" "$bundle/share/applications/ai.brantel.kelvora.desktop"
echo "0.0.0-test" >"$bundle/VERSION"
cp "$install_sh" "$bundle/install.sh"
# The desktop entries go where KWin reads them (its XDG_DATA_HOME); the program into a home folder
# with spaces in its name.
home="$work/Kelvora test home"
mkdir -p "$home"
HOME="$home" sh "$bundle/install.sh"
installed="$XDG_DATA_HOME/applications/ai.brantel.kelvora.desktop"
grep -qx 'X-KDE-DBUS-Restricted-Interfaces=org.kde.KWin.ScreenShot2' "$installed" ||
  { echo "run_kwin_tests: the installed desktop entry does not allow screenshots:" >&2; cat "$installed" >&2; exit 1; }
grep '^Exec=' "$installed"
# KWin notices a new desktop entry by its folder's time stamp, whose resolution is a second.
sleep 1.5
KELVORA_KWIN_AUTHORISED=1 "$home/.local/opt/kelvora/bin/kelvora" --gtest_filter='*Authorised*'
