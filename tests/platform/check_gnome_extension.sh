#!/usr/bin/env bash
# Checks the GNOME Shell extension's files without a Shell: both entry files parse (the ES-module one
# for GNOME 45 and newer as a module, the legacy one for 43 and 44 as a script), they serve the same
# D-Bus interface under the same name and path, and the metadata lists GNOME 43 to 49.
# Only GNOME 43 runs in the tests (GnomeBackendsTest); this keeps the other variant honest.
# Usage: check_gnome_extension.sh EXTENSION_FOLDER
set -euo pipefail
folder=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$folder/extension.js" "$work/extension.mjs"
node --check "$work/extension.mjs"
node --check "$folder/legacy/extension.js"
grep -q "^export default class" "$folder/extension.js" || { echo "extension.js: no default export" >&2; exit 1; }
grep -q "^function init()" "$folder/legacy/extension.js" || { echo "legacy/extension.js: no init()" >&2; exit 1; }
# The interface, bus name and object path: the same text in both files.
extract() { sed -n '/^const BUS_NAME/,/^<\/node>`;/p' "$1"; }
if ! diff <(extract "$folder/extension.js") <(extract "$folder/legacy/extension.js"); then
  echo "the two entry files serve different interfaces" >&2
  exit 1
fi
[ -n "$(extract "$folder/extension.js")" ] || { echo "no interface found" >&2; exit 1; }
python3 - "$folder/metadata.json" <<'PY'
import json, sys
meta = json.load(open(sys.argv[1]))
assert meta["uuid"] == "focused-window@kelvora.brantel.ai", meta["uuid"]
assert meta["shell-version"] == [str(v) for v in range(43, 50)], meta["shell-version"]
PY
echo "check_gnome_extension: ok"
