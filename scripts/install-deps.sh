#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine needs to build, run and test the program.
set -euo pipefail
# One package a line, so that changes from separate pieces of work merge cleanly.
pkgs=(
  cmake ninja-build g++
  qt6-base-dev qt6-base-dev-tools qt6-image-formats-plugins libgl-dev
  xz-utils python3
  qemu-system-x86 busybox-static cpio
  hfsutils
  libssl-dev zlib1g-dev zip
  fonts-dejavu-core
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
