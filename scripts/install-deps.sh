#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent: packages already present are not touched, and apt-get update runs
# at most once per invocation and only when something is missing.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake pkg-config git
  qtbase5-dev qtbase5-dev-tools qt5-qmake libqt5svg5
  libfftw3-dev libquazip1-qt5-dev zlib1g-dev libqwt-qt5-dev
  xvfb xauth xdotool x11-utils imagemagick desktop-file-utils
  fonts-dejavu-core fonts-liberation
  clang libclang-rt-14-dev libbenchmark-dev
  procps psmisc iproute2 python3 ccache valgrind
  qttranslations5-l10n
  g++-mingw-w64-x86-64-posix wine wine64
)

missing=()
for p in "${PACKAGES[@]}"; do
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
