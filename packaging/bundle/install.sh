#!/bin/sh
# Installs this Kelvora bundle for the current user: the program to ~/.local/opt/kelvora, launchers
# to ~/.local/bin, the desktop entry and icons to the user's XDG data folder. Run it from the
# unpacked bundle; running it again replaces the installed version. uninstall.sh removes all of it.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
opt="$HOME/.local/opt"
app="$opt/kelvora"
bin="$HOME/.local/bin"
data="${XDG_DATA_HOME:-$HOME/.local/share}"
id=ai.brantel.kelvora

mkdir -p "$opt" "$bin" "$data/applications"

# The program folder: copied beside the installed one, then swapped in with renames.
if [ "$here" != "$app" ]; then
  staging=$(mktemp -d "$opt/.kelvora.install-XXXXXX")
  cp -a "$here/." "$staging/"
  chmod 755 "$staging"
  if [ -e "$app" ]; then
    rm -rf "$opt/.kelvora.previous"
    mv "$app" "$opt/.kelvora.previous"
  fi
  mv "$staging" "$app"
  rm -rf "$opt/.kelvora.previous"
fi

# Launchers: links to the program folder, so they follow updates.
for exe in "$app"/bin/*; do
  [ -x "$exe" ] || continue
  ln -sfn "$exe" "$bin/$(basename "$exe")"
done

# Desktop entry (only with the windowed app) and icons. The program's path goes into Exec= quoted as
# the freedesktop Desktop Entry format requires (a home folder may hold spaces, quotes, '|', '&', '%', ...): in
# double quotes, with '"', '`', '$' and '\' escaped by a backslash, each backslash then doubled for
# the value's own escaping, and '%' doubled. The path reaches awk through the environment, so no
# character of it is ever taken for program text.
if [ -x "$app/bin/kelvora" ]; then
  KELVORA_EXEC="$app/bin/kelvora" awk '
    function quoted(s,    out, i, c) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\") out = out "\\\\\\\\"
        else if (c == "\"" || c == "`" || c == "$") out = out "\\\\" c
        else if (c == "%") out = out "%%"
        else out = out c
      }
      return "\"" out "\""
    }
    /^Exec=/ { print "Exec=" quoted(ENVIRON["KELVORA_EXEC"]); next }
    { print }
    END { print "X-Kelvora-Bundle=true" }
  ' "$app/share/applications/$id.desktop" > "$data/applications/$id.desktop.tmp"
  mv "$data/applications/$id.desktop.tmp" "$data/applications/$id.desktop"
fi
for icon in "$app"/share/icons/hicolor/*/apps/$id.*; do
  [ -f "$icon" ] || continue
  size=$(basename "$(dirname "$(dirname "$icon")")")
  mkdir -p "$data/icons/hicolor/$size/apps"
  cp "$icon" "$data/icons/hicolor/$size/apps/"
done
command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$data/applications" 2>/dev/null || true
command -v gtk-update-icon-cache >/dev/null 2>&1 && gtk-update-icon-cache -q -t "$data/icons/hicolor" 2>/dev/null || true

echo "Kelvora $(cat "$app/VERSION") installed in $app"
case ":$PATH:" in
  *":$bin:"*) ;;
  *) echo "Note: $bin is not on your PATH" ;;
esac
