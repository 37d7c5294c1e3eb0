#!/usr/bin/env bash
# Installs every Debian 12 package the client, its tests and benchmarks need.
# Idempotent: packages already present are skipped, and apt-get update runs at
# most once per invocation (only when something is missing).
set -euo pipefail

APT_OPTS=(-y -q -o DPkg::Lock::Timeout=600 --no-install-recommends)

PKGS=(
  build-essential cmake pkg-config ninja-build git
  libpoco-dev
  libwxgtk3.2-dev libwxsqlite3-3.2-dev
  libboost-dev
  libutf8proc-dev
  libfuse-dev
  libgtest-dev libgmock-dev googletest
  clang libclang-rt-14-dev
  openssl curl
  xvfb xauth
  trayer      # a status bar for the icon on a virtual display (demo, window tests)
  xdotool     # the end-to-end tests click the status-bar icon and its menu
  xdg-utils   # xdg-open: the drive, the web site, the log folder and help
  zip unzip
  psmisc procps
  attr
  rsync       # the volume tests copy trees in with it
  python3     # the volume tests map a file into memory and write a database on the volume
  dbus-daemon dbus-bin  # the tests' private session bus and its monitor
)

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# libfuse 2 works with either fusermount (package fuse) or fusermount3 (fuse3);
# the two packages exclude each other, so add fuse3 only when neither exists.
if ! command -v fusermount >/dev/null 2>&1 && ! command -v fusermount3 >/dev/null 2>&1; then
  missing+=(fuse3)
fi

if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q -o DPkg::Lock::Timeout=600
  $SUDO apt-get install "${APT_OPTS[@]}" "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
