#!/usr/bin/env bash
# Checks the Debian package with lintian (no errors allowed; the warnings are printed, and the ones
# kept are explained in docs/releases.md), then installs, starts and purges it in a fresh Debian 12
# root (debootstrap; needs root and the network to a Debian mirror). Too slow for every CI run, so it
# is a script of its own:
#   test-deb.sh PATH/TO/kelvora_V_ARCH.deb [ROOT_CACHE_DIR]
# With ROOT_CACHE_DIR a pristine root is kept there as a tarball and reused. LINTIAN_ONLY=1 stops
# after lintian.
set -euo pipefail
deb="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
cache="${2:-}"
mirror="${DEBIAN_MIRROR:-http://deb.debian.org/debian}"

command -v lintian >/dev/null || { echo "test-deb.sh: lintian is needed (scripts/install-deps.sh)" >&2; exit 2; }
echo "test-deb.sh: lintian $(basename "$deb"):"
lintian --fail-on error --display-info "$deb" | sed 's/^/  /' ||
  { echo "test-deb.sh: lintian reports errors" >&2; exit 1; }
[ "${LINTIAN_ONLY:-}" = 1 ] && exit 0

[ "$(id -u)" -eq 0 ] || { echo "test-deb.sh: must run as root (debootstrap, chroot)" >&2; exit 2; }

work=$(mktemp -d)
root="$work/root"
cleanup() {
  for m in proc dev/pts dev sys; do umount "$root/$m" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

if [ -n "$cache" ] && [ -f "$cache/bookworm-minbase.tar" ]; then
  mkdir -p "$root" && tar -C "$root" -xf "$cache/bookworm-minbase.tar"
else
  debootstrap --variant=minbase bookworm "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -20 "$work/debootstrap.log"; exit 1; }
  if [ -n "$cache" ]; then mkdir -p "$cache" && tar -C "$root" -cf "$cache/bookworm-minbase.tar" .; fi
fi
mount -t proc proc "$root/proc"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
mount -t sysfs sys "$root/sys"
cp /etc/resolv.conf "$root/etc/resolv.conf"
cp "$deb" "$root/tmp/"
name=$(basename "$deb")

in_root() { chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"; }

before=$(in_root dpkg-query -W -f='${Package}\n' | sort)
in_root sh -c "apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends ./tmp/$name" \
  >"$work/install.log" 2>&1 || { tail -30 "$work/install.log"; exit 1; }
echo "test-deb.sh: installed; the package's files:"
in_root dpkg -L kelvora | sed 's/^/  /'

version=$(in_root kelvora-headless --version)
echo "test-deb.sh: kelvora-headless --version: $version"
# Starts the whole core on an empty data folder and ends when its input closes.
out=$(in_root sh -c 'echo "{\"id\":1,\"cmd\":\"app:version\"}" | KELVORA_DATA_DIR=/tmp/kelvora-data kelvora-headless')
echo "$out" | grep -q '"tray"' || { echo "test-deb.sh: the host did not start: $out" >&2; exit 1; }
echo "$out" | grep -q '{"id":1,"ok":"' || { echo "test-deb.sh: no version answer: $out" >&2; exit 1; }
# The web engine's module, which the windowed app loads from its private library folder.
in_root dpkg -L kelvora | grep -q '/kelvora/libkelvora-web\.so$' || { echo "test-deb.sh: no web engine module" >&2; exit 1; }
[ -x "$root/usr/bin/kelvora-autostart" ] || { echo "test-deb.sh: no autostart helper" >&2; exit 1; }
[ -f "$root/usr/share/icons/hicolor/128x128/apps/ai.brantel.kelvora.png" ] || { echo "test-deb.sh: no icon" >&2; exit 1; }
# The browser host is registered system-wide: the user only adds the extension.
for manifest in /etc/chromium/native-messaging-hosts /usr/lib/mozilla/native-messaging-hosts; do
  f="$root$manifest/ai.brantel.kelvora.browser.json"
  grep -q '"path": "/usr/bin/kelvora-browser-host"' "$f" 2>/dev/null ||
    { echo "test-deb.sh: no browser host manifest in $manifest" >&2; exit 1; }
done

files=$(in_root dpkg -L kelvora | while read -r f; do [ -f "$root$f" ] && echo "$f"; done)
in_root sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kelvora && apt-get autoremove -y -qq --purge" \
  >"$work/remove.log" 2>&1 || { tail -30 "$work/remove.log"; exit 1; }
for f in $files; do
  [ ! -e "$root$f" ] || { echo "test-deb.sh: $f is left after removal" >&2; exit 1; }
done
after=$(in_root dpkg-query -W -f='${Package}\n' | sort)
if [ "$before" != "$after" ]; then
  echo "test-deb.sh: packages differ after install and removal:" >&2
  diff <(echo "$before") <(echo "$after") >&2 || true
  exit 1
fi
echo "test-deb.sh: $name is lintian clean, installs, starts and purges cleanly in a fresh Debian 12 root"
