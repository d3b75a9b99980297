#!/usr/bin/env bash
# Sets everything up, starts the local service (devservice) and runs the app against it; the service
# stops when the app exits. The service's start lines name the demo account to sign in with.
# With KELVORA_ORIGIN set, no local service is started and the app talks to that origin instead.
# Extra arguments go to the program.
#   scripts/run.sh              the desktop app (kelvora)
#   scripts/run.sh --headless   the headless host (kelvora-headless), JSON lines on stdin/stdout
#   KELVORA_DEVSERVICE_PORT  port of the local service (default 8787; 0 picks a free one)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KELVORA_BUILD_DIR:-$root/build}"

headless=0
if [ "${1:-}" = "--headless" ]; then
  headless=1
  shift
fi

"$root/scripts/build.sh"

# The application data folder, as the app resolves it; the local service keeps its file inside.
data="${KELVORA_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/ai.brantel.kelvora}"

service_pid=""
stop_service() {
  if [ -n "$service_pid" ]; then
    kill -TERM "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
    service_pid=""
  fi
}
trap stop_service EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if [ -z "${KELVORA_ORIGIN:-}" ]; then
  service_dir="$data/devservice"
  mkdir -p "$service_dir"
  service_log="$service_dir/devservice.log"
  "$build/devservice/devservice" --bind 127.0.0.1 --port "${KELVORA_DEVSERVICE_PORT:-8787}" \
    --db "$service_dir/devservice.db" </dev/null >"$service_log" 2>&1 &
  service_pid=$!
  tries=0
  until grep -q '^devservice: listening on ' "$service_log"; do
    if ! kill -0 "$service_pid" 2>/dev/null; then
      service_pid=""
      echo "run: the local service did not start:" >&2
      cat "$service_log" >&2
      exit 1
    fi
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ]; then
      echo "run: the local service did not report its address within 30 s (log: $service_log)" >&2
      exit 1
    fi
    sleep 0.1
  done
  # Its start lines: the demo account and password, the projects, the address.
  sed -n '1,/^devservice: listening on /p' "$service_log" >&2
  KELVORA_ORIGIN="$(sed -n 's/^devservice: listening on //p' "$service_log" | head -n 1)"
  export KELVORA_ORIGIN
  echo "(the local service logs each request to $service_log)" >&2
fi

if [ "$headless" = 1 ]; then
  cmd=("$build/src/app/kelvora-headless" "$@")
  echo "Kelvora headless host on $KELVORA_ORIGIN: type one JSON request per line, e.g. {\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"Ada\"}}" >&2
  echo "(protocol: docs/headless.md; end with Ctrl-D)" >&2
else
  cmd=("$build/src/app/kelvora" "$@")
  echo "Kelvora on $KELVORA_ORIGIN: sign in with the demo account above; quit from the tray menu or with Ctrl-C" >&2
fi
status=0
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  # No desktop session: bring up a private D-Bus session with an unlocked keyring (and Xvfb when
  # there is no display).
  "$root/scripts/with-test-services.sh" "${cmd[@]}" || status=$?
else
  "${cmd[@]}" || status=$?
fi
exit "$status"
