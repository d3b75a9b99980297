#!/bin/sh
# Removes what install.sh put in place for the current user: the program folder (and what an update
# left beside it), the launchers that point into it, the desktop entry, the icons and the autostart
# entry. The user's data (tracked sessions, settings) stays.
set -eu
opt="$HOME/.local/opt"
app="$opt/kelvora"
bin="$HOME/.local/bin"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
config="${XDG_CONFIG_HOME:-$HOME/.config}"
id=ai.brantel.kelvora

for link in "$bin"/*; do
  [ -L "$link" ] || continue
  case "$(readlink "$link")" in
    "$app"/bin/*) rm -f "$link" ;;
  esac
done
if [ -f "$data/applications/$id.desktop" ] && grep -q '^X-Kelvora-Bundle=true' "$data/applications/$id.desktop"; then
  rm -f "$data/applications/$id.desktop"
fi
for size in 32x32 48x48 128x128 256x256 scalable; do
  rm -f "$data/icons/hicolor/$size/apps/$id.png" "$data/icons/hicolor/$size/apps/$id.svg"
done
rm -f "$config/autostart/$id.desktop"
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" 2>/dev/null || true

# Last, as this script may run from inside it.
rm -rf "$opt/.kelvora.previous" "$opt"/.kelvora.update-* "$opt"/.kelvora.install-* "$opt/.kelvora.failed-versions" "$app"
echo "Kelvora removed from $app"
