#!/usr/bin/env bash
# Installs, only when missing, every Debian package that the build, the tests and the
# benchmarks need. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev binutils
  libgtest-dev libgmock-dev libbenchmark-dev
  libhwy-dev
  libsamplerate0-dev
  libsndfile1-dev
  libpng-dev
  libcli11-dev
  libyuv-dev libfftw3-dev libkissfft-dev
  pipewire pipewire-bin wireplumber libspa-0.2-modules libpipewire-0.3-dev libspa-0.2-dev
  linux-libc-dev pipewire-v4l2
  libpipewire-0.3-modules
  libturbojpeg0-dev
  libcpp-httplib-dev
  chromium chromium-driver
  debhelper dh-python lintian
  libwebrtc-audio-processing-dev libspeexdsp-dev
  libasound2-dev pipewire-alsa libasound2-doc
  python3 python3-pytest python3-numpy
  libdbus-1-dev dbus-daemon python3-dbus python3-gi xdg-desktop-portal-dev
  python3-opencv gstreamer1.0-pipewire gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-tools
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "setup: every package is installed"
fi

# Node.js drives the browser in the view test (tests/view): Debian's nodejs and npm where no node is
# installed yet, then the test's npm packages from its lock file (playwright-core, which downloads
# no browser: the test uses Debian's chromium).
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  echo "setup: installing nodejs npm"
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends nodejs npm
fi
view_tests="$(dirname "$0")/../tests/view"
if [ ! -f "$view_tests/node_modules/.package-lock.json" ] ||
   ! cmp -s <(sed -n '/"node_modules/,$p' "$view_tests/package-lock.json") \
             <(sed -n '/"node_modules/,$p' "$view_tests/node_modules/.package-lock.json"); then
  echo "setup: installing the view test's npm packages"
  (cd "$view_tests" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --silent)
fi
