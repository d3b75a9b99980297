#!/usr/bin/env bash
# Makes the per-user bundle from a configured and built tree:
#   make-bundle.sh BUILD_DIR OUT_DIR
# writes OUT_DIR/kelvora-<version>-linux-<arch>.tar.gz (one folder of that name: VERSION, install.sh,
# uninstall.sh, bin/, lib/ (the windowed app's web engine module), share/) and prints its path.
set -euo pipefail
build="$1"
out="$2"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(uname -m)
name="kelvora-$version-linux-$arch"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT

cmake --install "$build" --prefix "$stage/$name" --component app --strip >/dev/null
cmake --install "$build" --prefix "$stage/$name" --component bundle >/dev/null
chmod -R u=rwX,go=rX "$stage/$name"
mkdir -p "$out"
# Reproducible: sorted names, no owners, the sources' time.
tar -C "$stage" --sort=name --owner=0 --group=0 --numeric-owner \
  --mtime="@${SOURCE_DATE_EPOCH:-$(date +%s)}" -czf "$out/$name.tar.gz" "$name"
echo "$out/$name.tar.gz"
