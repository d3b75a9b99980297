#!/usr/bin/env bash
# Runs a command beside a private headless GNOME Shell session, then ends that session again:
#   - a private system bus and a private session bus (D-Bus services such as xdg-desktop-portal are
#     started on demand from the system's service files);
#   - gnome-shell --headless --wayland --no-x11 with one virtual monitor of 1280x800, its settings
#     in a key file of a fresh home folder (GSETTINGS_BACKEND=keyfile);
#   - as root, GNOME Shell runs as the unprivileged system user "kelvora-gnome" (created on first
#     use), in a runtime folder and home the command, as root, can still reach; the buses and the
#     services they start (the portals) run as the caller, like the command: xdg-desktop-portal
#     serves only callers whose /proc entries it can read, its own user's. As any other user
#     everything runs as that user.
# Before the shell starts, KELVORA_GNOME_BEFORE (when set) runs through `sh -c` with the session's
# HOME, XDG_* and GSETTINGS_* variables: the place to install and enable Shell extensions, which
# GNOME Shell only loads at its start.
# Every run starts from scratch and removes what it created (the user is kept), so the script can
# run any number of times, also concurrently, without a terminal and without network.
#
# Usage: scripts/with-gnome.sh COMMAND [ARG...]
# Exported to COMMAND: XDG_RUNTIME_DIR (the shell's), WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
# DBUS_SYSTEM_BUS_ADDRESS, XDG_CURRENT_DESKTOP=GNOME, XDG_SESSION_TYPE=wayland, the session's HOME
# as KELVORA_GNOME_HOME, GSETTINGS_BACKEND and XDG_CONFIG_HOME (so that settings the command writes
# are the session's); DISPLAY is removed, so that programs see a pure Wayland session.
# Exit status: COMMAND's; 64 without a command; 69 when the session could not be started.
set -euo pipefail

readonly gnome_user=kelvora-gnome

die() {
  echo "with-gnome: $*" >&2
  exit 69
}

[ $# -gt 0 ] || {
  echo "usage: with-gnome.sh COMMAND [ARG...]" >&2
  exit 64
}
command -v gnome-shell >/dev/null 2>&1 || die "'gnome-shell' not found; run scripts/install-deps.sh"
command -v dbus-daemon >/dev/null 2>&1 || die "'dbus-daemon' not found; run scripts/install-deps.sh"

runtime=$(mktemp -d "${TMPDIR:-/tmp}/kelvora-gnome.XXXXXX")
pids=()
cleanup() {
  # The shell first, then the session bus (which ends the services it started), then the system bus.
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    if kill -0 "$pid" 2>/dev/null; then
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
      kill -9 "$pid" 2>/dev/null || true
    fi
  done
  # Services the session bus started on demand (the portals) end with their bus connection.
  rm -rf "$runtime"
}
trap cleanup EXIT

chmod 755 "$runtime"
mkdir -m 700 "$runtime/run"
mkdir -m 755 "$runtime/home"
readonly rundir="$runtime/run" home="$runtime/home"
mkdir -p "$home/.config" "$home/.local/share" "$home/Pictures"

run_as=()
if [ "$(id -u)" -eq 0 ]; then
  if ! id "$gnome_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$gnome_user" 2>/dev/null ||
      id "$gnome_user" >/dev/null 2>&1 || die "cannot create the user $gnome_user"
  fi
  run_as=(setpriv --reuid="$gnome_user" --regid="$(id -g "$gnome_user")" --clear-groups --)
fi

# The system bus: GNOME Shell asks it for logind, accounts and the like, and copes when they are
# missing; it only needs the bus itself.
cat >"$runtime/system.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$runtime/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
EOF
# The session bus, with the system's service files for activation; every user may connect (the shell
# runs as the unprivileged user when the caller is root).
cat >"$runtime/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$runtime/session_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
  </policy>
</busconfig>
EOF
chmod 644 "$runtime/system.conf" "$runtime/session.conf"

export_vars=(
  HOME="$home" XDG_RUNTIME_DIR="$rundir" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share"
  XDG_CACHE_HOME="$home/.cache" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland
  XDG_SESSION_DESKTOP=gnome DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/session_bus_socket"
  DBUS_SYSTEM_BUS_ADDRESS="unix:path=$runtime/system_bus_socket"
)

if [ -n "${KELVORA_GNOME_BEFORE:-}" ]; then
  env "${export_vars[@]}" sh -c "$KELVORA_GNOME_BEFORE" || die "KELVORA_GNOME_BEFORE failed"
fi
if [ ${#run_as[@]} -gt 0 ]; then
  chown -R "$gnome_user" "$rundir" "$home"
fi

session_env=(env -i PATH=/usr/local/bin:/usr/bin:/bin "${export_vars[@]}" LANG=C.UTF-8)
"${session_env[@]}" dbus-daemon --nofork --nopidfile --config-file="$runtime/system.conf" \
  >"$runtime/system-bus.log" 2>&1 &
pids+=($!)
"${session_env[@]}" dbus-daemon --nofork --nopidfile --config-file="$runtime/session.conf" \
  >"$runtime/session-bus.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -S "$runtime/system_bus_socket" ] && [ -S "$runtime/session_bus_socket" ] && break
  sleep 0.1
done
[ -S "$runtime/session_bus_socket" ] || die "the buses did not start: $(cat "$runtime"/*-bus.log)"

"${run_as[@]}" "${session_env[@]}" MUTTER_DEBUG_DUMMY_MODE_SPECS=1280x800 \
  gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x800 --wayland-display wayland-gnome \
  >"$runtime/shell.log" 2>&1 &
pids+=($!)
shell_pid=$!
# It may crash on its way out after SIGTERM; that is no concern of the command's.
disown "$shell_pid"

# Started: the Wayland socket is there and GNOME Shell answers on the session bus.
tries=0
until [ -S "$rundir/wayland-gnome" ] &&
  env "${export_vars[@]}" gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
    --method org.freedesktop.DBus.Properties.Get org.gnome.Shell ShellVersion >/dev/null 2>&1; do
  tries=$((tries + 1))
  if [ "$tries" -gt 300 ] || ! kill -0 "$shell_pid" 2>/dev/null; then
    die "gnome-shell did not start: $(tail -n 30 "$runtime/shell.log")"
  fi
  sleep 0.1
done

# Windows mapped before the shell's start-up animation has ended get no focus: wait for its end.
for _ in $(seq 300); do
  grep -q "GNOME Shell started at" "$runtime/shell.log" && break
  kill -0 "$shell_pid" 2>/dev/null || die "gnome-shell ended: $(tail -n 30 "$runtime/shell.log")"
  sleep 0.1
done

# GNOME Shell starts in the overview, where no window has the focus: leave it, as a user would.
env "${export_vars[@]}" gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell \
  --method org.freedesktop.DBus.Properties.Set org.gnome.Shell OverviewActive "<false>" >/dev/null ||
  die "cannot leave the overview"

# Services started on demand (the portals) are Wayland clients of this shell.
env "${export_vars[@]}" gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.UpdateActivationEnvironment "{'WAYLAND_DISPLAY': 'wayland-gnome'}" >/dev/null ||
  die "cannot set the session bus's activation environment"

export "${export_vars[@]}" WAYLAND_DISPLAY=wayland-gnome KELVORA_GNOME_HOME="$home"
export KELVORA_GNOME_LOG="$runtime/shell.log"
unset DISPLAY
status=0
"$@" || status=$?
exit "$status"
