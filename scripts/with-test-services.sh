#!/usr/bin/env bash
# Runs a command inside the services the tests need, then ends those services again:
#   - an X server: the one in $DISPLAY when it answers, otherwise a private Xvfb (1280x800, 24 bit,
#     no TCP listener) on a free display number;
#   - a private D-Bus session bus (dbus-run-session) with gnome-keyring's secret service started and
#     unlocked in it, its "login" collection being the default one, so that storing and reading
#     secrets never waits for a prompt. Its keyring files live in a temporary folder: the user's own
#     keyrings are never opened.
# Every run starts from scratch and removes what it created, so the script can run any number of
# times, also concurrently, as root, without a terminal and without network.
#
# With KELVORA_TEST_SERVICES_BUS=current the secret service is started on the session bus the caller
# already has (a compositor's private session, see scripts/with-kwin.sh and scripts/with-gnome.sh)
# instead of a bus of its own.
#
# Usage: scripts/with-test-services.sh COMMAND [ARG...]
#   e.g. scripts/with-test-services.sh ctest --test-dir build --output-on-failure
# Exported to COMMAND: DISPLAY, DBUS_SESSION_BUS_ADDRESS, GNOME_KEYRING_CONTROL (and whatever else
# gnome-keyring-daemon prints), XDG_RUNTIME_DIR (only when it was unset), and
# KELVORA_REQUIRE_SERVICES=1 (unless already set), which makes the tests fail instead of skipping when
# a service is missing.
# Exit status: COMMAND's; 64 without a command; 69 when a service could not be started.
set -euo pipefail

readonly stage_variable=KELVORA_TEST_SERVICES_STAGE
readonly keyring_password="kelvora-test-keyring"

die() {
  echo "with-test-services: $*" >&2
  exit 69
}

require_tool() {
  command -v "$1" >/dev/null 2>&1 || die "'$1' not found (package $2); run scripts/install-deps.sh"
}

# Prints the reply of one D-Bus method call on the session bus; fails after 10 s without an answer.
bus_call() {
  local destination=$1 object=$2 method=$3
  shift 3
  dbus-send --session --print-reply --reply-timeout=10000 --dest="$destination" "$object" "$method" "$@"
}

# ---------------------------------------------------------------------------------------------------
# Inner stage: runs inside dbus-run-session, so DBUS_SESSION_BUS_ADDRESS is the private bus.
# ---------------------------------------------------------------------------------------------------
run_inside_bus() {
  local workdir=${KELVORA_TEST_SERVICES_DIR:?}
  unset "$stage_variable" KELVORA_TEST_SERVICES_DIR

  mkdir -m 700 "$workdir/keyring-data" "$workdir/keyring-control"
  if [ -z "${XDG_RUNTIME_DIR:-}" ] || [ ! -d "$XDG_RUNTIME_DIR" ] || [ ! -w "$XDG_RUNTIME_DIR" ]; then
    mkdir -m 700 "$workdir/runtime"
    export XDG_RUNTIME_DIR="$workdir/runtime"
  fi

  # --unlock reads the password from standard input; with no keyring yet it creates the "login"
  # keyring with that password, unlocked, and makes it the default collection. A non-empty password
  # is required: an empty one makes the daemon ask its (graphical) prompter instead.
  local printed
  printed=$(printf '%s' "$keyring_password" |
    XDG_DATA_HOME="$workdir/keyring-data" gnome-keyring-daemon --daemonize --unlock \
      --components=secrets --control-directory="$workdir/keyring-control" 2>"$workdir/keyring.log") ||
    die "gnome-keyring-daemon did not start: $(cat "$workdir/keyring.log")"
  local line
  while IFS= read -r line; do
    if [[ "$line" =~ ^[A-Z_][A-Z0-9_]*= ]]; then
      export "${line?}"
    fi
  done <<<"$printed"

  # Wait until the daemon owns the secret service's name. NameHasOwner does not start anything, so
  # no second, unprepared daemon can be activated by the bus meanwhile.
  local tries=0
  until bus_call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner \
    string:org.freedesktop.secrets 2>/dev/null | grep 'boolean true' >/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -le 100 ] || die "the secret service did not appear on the session bus"
    sleep 0.1
  done
  local keyring_pid
  keyring_pid=$(bus_call org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
    awk '/uint32/ { print $2 }')
  # shellcheck disable=SC2064  # the pid is fixed now
  trap "stop_process '$keyring_pid'" EXIT

  # The default collection must exist and be unlocked, otherwise libsecret would ask for a prompt.
  local collection
  collection=$(bus_call org.freedesktop.secrets /org/freedesktop/secrets \
    org.freedesktop.Secret.Service.ReadAlias string:default | awk '/object path/ { gsub(/"/, "", $3); print $3 }')
  if [ -z "$collection" ] || [ "$collection" = "/" ]; then
    die "the secret service has no default collection"
  fi
  bus_call org.freedesktop.secrets "$collection" org.freedesktop.DBus.Properties.Get \
    string:org.freedesktop.Secret.Collection string:Locked | grep 'boolean false' >/dev/null ||
    die "the default collection $collection is locked"

  export KELVORA_REQUIRE_SERVICES="${KELVORA_REQUIRE_SERVICES:-1}"
  local status=0
  "$@" || status=$?
  exit "$status"
}

# True while a process (or, with a leading '-', a process group) has members that still run; ended
# processes waiting to be collected do not count.
# shellcheck disable=SC2317  # called from traps
still_running() {
  local target=$1
  if [[ "$target" == -* ]]; then
    ps -e -o pgid=,stat= | awk -v group="${target#-}" '$1 == group && $2 !~ /^Z/ { found = 1 } END { exit !found }'
  else
    ps -o stat= -p "$target" 2>/dev/null | grep -v '^Z' >/dev/null
  fi
}

# Sends TERM to a process we started (with a leading '-': to a process group) and waits up to 5 s
# until it is gone; then KILL.
# shellcheck disable=SC2317  # called from traps
stop_process() {
  local target=$1
  [ -n "$target" ] || return 0
  kill -TERM -- "$target" 2>/dev/null || return 0
  local tries=0
  while still_running "$target"; do
    if [ "$tries" -ge 50 ]; then
      kill -KILL -- "$target" 2>/dev/null || true
      return 0
    fi
    sleep 0.1
    tries=$((tries + 1))
  done
}

# ---------------------------------------------------------------------------------------------------
# Outer stage: the X server, then the bus stage under dbus-run-session.
# ---------------------------------------------------------------------------------------------------
if [ "$#" -eq 0 ]; then
  echo "usage: $0 COMMAND [ARG...]" >&2
  exit 64
fi

if [ "${!stage_variable:-}" = "bus" ]; then
  run_inside_bus "$@"
fi

require_tool Xvfb xvfb
require_tool xdpyinfo x11-utils
require_tool dbus-run-session dbus
require_tool dbus-send dbus
require_tool gnome-keyring-daemon gnome-keyring
require_tool setsid util-linux
require_tool ps procps

workdir=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-test-services.XXXXXX")
xvfb_pid=""
child=""
# shellcheck disable=SC2317  # called from the EXIT trap
cleanup() {
  if [ -n "$child" ]; then
    stop_process "-$child"
  fi
  stop_process "$xvfb_pid"
  rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ -n "${DISPLAY:-}" ] && xdpyinfo >/dev/null 2>&1; then
  : # the existing X server answers: use it
else
  # -displayfd lets the server pick a free display number itself (no race with other runs) and
  # writes it once the server accepts connections.
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$workdir/display" </dev/null >"$workdir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  tries=0
  until grep -q '^[0-9][0-9]*$' "$workdir/display" 2>/dev/null; do
    kill -0 "$xvfb_pid" 2>/dev/null || die "Xvfb did not start: $(cat "$workdir/xvfb.log")"
    tries=$((tries + 1))
    [ "$tries" -le 300 ] || die "Xvfb did not report its display within 30 s"
    sleep 0.1
  done
  DISPLAY=":$(cat "$workdir/display")"
  export DISPLAY
  xdpyinfo >/dev/null 2>&1 || die "Xvfb on $DISPLAY does not accept connections"
fi

script_path="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
status=0
# Started in the background, with standard input passed on explicitly, so that a signal to this
# script runs the cleanup at once instead of after the command; in a session of its own, so that the
# cleanup can end the bus, the command and everything the command started, as one process group.
bus=(dbus-run-session --)
if [ "${KELVORA_TEST_SERVICES_BUS:-}" = current ]; then
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || die "KELVORA_TEST_SERVICES_BUS=current without a session bus"
  bus=()
fi
setsid env -u KELVORA_TEST_SERVICES_BUS "$stage_variable=bus" KELVORA_TEST_SERVICES_DIR="$workdir" \
  "${bus[@]}" "$script_path" "$@" <&0 &
child=$!
wait "$child" || status=$?
child=""
exit "$status"
