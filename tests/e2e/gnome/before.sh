#!/bin/sh
# Runs before the test's GNOME Shell starts (KELVORA_GNOME_BEFORE of scripts/with-gnome.sh): Kelvora's
# own extension installed by the real host, then the test-only extension that opens Eval and the
# Shell's screenshots to the test (unsafe mode), both enabled.
# Usage: before.sh KELVORA_HEADLESS
set -eu
"$1" --install-gnome-extension
here=$(cd "$(dirname "$0")" && pwd)
uuid=unsafe-mode@e2e.kelvora.test
mkdir -p "$XDG_DATA_HOME/gnome-shell/extensions"
cp -r "$here/$uuid" "$XDG_DATA_HOME/gnome-shell/extensions/"
enabled=$(gsettings get org.gnome.shell enabled-extensions)
case "$enabled" in
  *"'$uuid'"*) ;;
  "@as []" | "[]") gsettings set org.gnome.shell enabled-extensions "['$uuid']" ;;
  *) gsettings set org.gnome.shell enabled-extensions "${enabled%]}, '$uuid']" ;;
esac
