#!/usr/bin/env bash
# Builds and signs a release of Kelvora Desktop.
#   release.sh --version V --key SECRET_KEY_FILE --out DIR [--base-url URL] [--notes TEXT]
#              [--build-dir DIR] [-- extra CMake options]
# Writes into DIR:
#   kelvora_V_<debian-arch>.deb            the Debian package
#   kelvora-V-linux-<arch>.tar.gz           the per-user bundle, and its .minisig
#   latest.json                             the release manifest: the bundle under
#                                           "linux-<arch>-bundle", the package under "linux-<arch>-deb"
# The key is a minisign secret key without a password (minisign -G -W). URLs in latest.json are
# BASE_URL/<file> (default: the bare file names, for a manifest served beside the files).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

version="" key="" out="" base_url="" notes="" build=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --) shift; break ;;
    -h|--help) sed -n '2,13p' "$0"; exit 0 ;;
    *) echo "release.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
if [ -z "$version" ] || [ -z "$key" ] || [ -z "$out" ]; then
  echo "usage: release.sh --version V --key SECRET_KEY_FILE --out DIR [--base-url URL]" >&2
  exit 2
fi
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "release.sh: the version must be MAJOR.MINOR.PATCH, got $version" >&2
  exit 2
fi
[ -r "$key" ] || { echo "release.sh: cannot read the key $key" >&2; exit 2; }
command -v minisign >/dev/null || { echo "release.sh: minisign is needed (apt package minisign)" >&2; exit 2; }

build="${build:-$root/build-release}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
source "$root/scripts/compiler-cache.sh"

echo "release.sh: building $version in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELVORA_VERSION="$version" \
  -DKELVORA_TESTS=OFF -DKELVORA_BENCH=OFF "${launcher[@]}" "$@" >/dev/null
cmake --build "$build" -j"${KELVORA_JOBS:-2}"

# The Debian package (dependencies from dpkg-shlibdeps).
(cd "$build" && cpack -G DEB >/dev/null)
debarch=$(dpkg --print-architecture)
deb="kelvora_${version}_${debarch}.deb"
cp "$build/packages/$deb" "$out/$deb"

# The per-user bundle.
bundle_path=$("$root/scripts/make-bundle.sh" "$build" "$out")
bundle=$(basename "$bundle_path")

# Signatures: prehashed (BLAKE2b-512) Ed25519, the trusted comment naming file and version.
sign() {
  rm -f "$out/$1.minisig"
  minisign -S -s "$key" -m "$out/$1" -x "$out/$1.minisig" \
    -t "timestamp:$(date +%s)	file:$1	version:$version" </dev/null >/dev/null
}
sign "$bundle"
sign "$deb"

url() { if [ -n "$base_url" ]; then echo "$base_url/$1"; else echo "$1"; fi; }
arch=$(uname -m)
python3 - "$out/latest.json" "$version" "$notes" "$arch" \
  "$(url "$bundle")" "$(base64 -w0 "$out/$bundle.minisig")" \
  "$(url "$deb")" "$(base64 -w0 "$out/$deb.minisig")" <<'PY'
import datetime, json, sys
path, version, notes, arch, bundle_url, bundle_sig, deb_url, deb_sig = sys.argv[1:]
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {
        f"linux-{arch}-bundle": {"url": bundle_url, "signature": bundle_sig},
        f"linux-{arch}-deb": {"url": deb_url, "signature": deb_sig},
    },
}
with open(path, "w") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
PY
echo "release.sh: wrote $out/$deb, $out/$bundle(.minisig) and $out/latest.json"
