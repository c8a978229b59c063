#!/usr/bin/env bash
# Installs every Debian package Kestro builds, tests or runs with, on Debian 12 (bookworm) or
# Debian 13 (trixie). Idempotent and quiet when everything is already present. Packages go in
# without their recommends, so every one the build or a test needs is named here.
set -euo pipefail

# The same on both releases.
common=(
  build-essential cmake ninja-build pkg-config git ccache
  libgtest-dev libgmock-dev libbenchmark-dev clang valgrind
  libssl-dev ca-certificates openssl
  libcurl4-openssl-dev zlib1g-dev
  libpulse-dev libsoxr-dev
  libgstreamer1.0-dev libgstreamer-plugins-bad1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-nice libnice-dev
  qt6-base-dev libgl-dev
  libxcb1-dev libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev libxcb-xtest0-dev libwayland-dev
  weston qt6-wayland sway waybar
  xvfb xauth x11-xkb-utils pulseaudio pulseaudio-utils iproute2 dbus dbus-x11 xdg-utils
  imagemagick x11-apps
  desktop-file-utils libglib2.0-bin trayer
  # GTK's SVG loader: the tray hosts draw the icon theme's symbolic icons, SVG only on Debian 13.
  librsvg2-common
  python3-aiortc
  libsystemd-dev xdg-desktop-portal xdg-desktop-portal-dev
  haskell-gtk-sni-tray-utils haskell-status-notifier-item-utils
  xdg-desktop-portal-kde qttranslations5-l10n qt6-translations-l10n locales
  xfce4-panel xfconf xfwm4 xfce4-notifyd
  pipewire pipewire-pulse wireplumber
)

# What differs between the releases: names that carry a version (the fuzzers' clang runtime,
# Boost) and KDE's shortcut service (KDE 5's kglobalaccel5 on Debian 12, KDE 6's kglobalacceld on 13).
bookworm=(
  libclang-rt-14-dev
  libboost1.81-dev
  libkf5globalaccel-bin libkf5globalaccel-dev
)
trixie=(
  libclang-rt-19-dev
  libboost1.83-dev
  kglobalacceld
  # GNOME 48, Debian 13's default desktop, for the global shortcuts test on the real shell
  # (Debian 12's GNOME 43 has no global shortcuts portal).
  gnome-shell mutter xdg-desktop-portal-gnome gnome-control-center
  # LXQt 2.1's panel and its Qt 6 platform theme, whose tray item Kestro's icon is then served by
  # (Debian 12's LXQt 1.2 is on Qt 5: a Qt 6 program cannot load its theme).
  lxqt-panel lxqt-qtplugin
)

# The release is read, never guessed: a Debian this script does not know stops it here.
os_release=/etc/os-release
[ -r "$os_release" ] || os_release=/usr/lib/os-release
os=$(. "$os_release" && echo "${ID:-}:${VERSION_ID:-}:${VERSION_CODENAME:-}")
case "$os" in
  debian:12:* | debian:*:bookworm) release=("${bookworm[@]}") ;;
  debian:13:* | debian:*:trixie) release=("${trixie[@]}") ;;
  *)
    echo "install-deps: this is not Debian 12 or 13 ($(. "$os_release" && echo "${PRETTY_NAME:-unknown}")); install the packages named in $0 by hand" >&2
    exit 1
    ;;
esac
packages=("${common[@]}" "${release[@]}")

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

# sudo resets the environment, so the frontend setting travels on its command line.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" -ne 0 ]; then apt=(sudo "${apt[@]}"); fi
echo "install-deps: installing ${missing[*]}"
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
