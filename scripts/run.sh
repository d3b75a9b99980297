#!/usr/bin/env bash
# Sets everything up and runs the app against the configured service origin ($KELVORA_ORIGIN, else
# the compiled-in one). Extra arguments go to the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVORA_BUILD_DIR:-$root/build}"

"$root/scripts/build.sh"

cmd=("$build/src/app/kelvora-headless" "$@")
echo "Kelvora headless host: type one JSON request per line, e.g. {\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"Ada\"}}" >&2
echo "(protocol: docs/headless.md; end with Ctrl-D)" >&2
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # No desktop session: bring up a private D-Bus session with an unlocked keyring (and Xvfb).
  exec "$root/scripts/with-test-services.sh" "${cmd[@]}"
fi
exec "${cmd[@]}"
