#!/usr/bin/env bash
# Installs every Debian package the build, the app and the tests need. Idempotent: packages that are
# already present are skipped, so a second run does no network work.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format git ccache
  # sanitizer and fuzzing builds (scripts/sanitize.sh, scripts/fuzz.sh)
  clang libclang-rt-14-dev zlib1g-dev
  # core libraries
  libsqlite3-dev libsqlitecpp-dev nlohmann-json3-dev libspdlog-dev libfmt-dev uuid-dev
  libsecret-1-dev libglib2.0-dev libcurl4-openssl-dev libsodium-dev libcpp-httplib-dev libssl-dev
  libarchive-dev
  # images: tray icon renderer and screenshots
  libvips-dev libwebp-dev libfreetype-dev fonts-roboto-unhinted
  # X11 platform layer
  libx11-dev libxi-dev libxtst-dev libxrandr-dev libxext-dev libxcb1-dev libxcb-res0-dev
  # Wayland platform layer: the client library, wayland-scanner and the protocols' definitions
  libwayland-dev wayland-protocols
  # Wayland tests and benchmarks: a headless wlroots compositor (run as an unprivileged user) and its
  # reference screenshot tool; setpriv (util-linux) switches to that user
  sway grim util-linux
  # KDE Plasma's compositor, run headless for the KDE backends' tests and benchmarks
  # (scripts/with-kwin.sh runs a copy of it: the packaged binary carries a file capability)
  kwin-wayland
  # GNOME tests: a headless GNOME Shell (run as an unprivileged user), the screenshot portal with its
  # GNOME backend, and gsettings for the extension's installation
  gnome-shell xdg-desktop-portal xdg-desktop-portal-gnome libglib2.0-bin
  # tests and the services they start
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11 gnome-keyring
  x11-utils procps sqlite3 curl openssl python3
  # releases: signing, the Debian package, its policy check and its test in a fresh root
  minisign dpkg-dev debootstrap lintian
  # the browser extension's end-to-end test: real browsers under Xvfb with a window manager
  chromium firefox-esr openbox
  # monitoring tests and benchmarks (reference encoders)
  webp libvips-tools
  # the desktop shell: GTK 3, WebKitGTK 4.1, the tray item, the compressed interface assets
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev libbrotli-dev
  # end-to-end tests of the desktop app: WebDriver, the tray host, X input
  webkit2gtk-driver python3-selenium python3-websocket python3-dbus python3-gi gir1.2-gtk-3.0 xdotool
  # the window manager's close request in the end-to-end tests and the desktop benchmark
  wmctrl
  # the tray on a real panel: Xfce's panel, whose status tray plugin hosts StatusNotifierItems
  xfce4-panel
)

# The interface is built with Node.js and npm; Debian's own (Node.js 18) serve when none is present.
# A Node.js installed another way is kept: Debian's npm package would replace it.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
