#!/usr/bin/env bash
# Renders each window and sheet of the repair workflow to PNG under the offscreen platform, for
# review: scripts/render-repair-windows.sh [OUTDIR]   (default build/repair-renders)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${KESTRUNE_BUILD_DIR:-build}
out=${1:-$build/repair-renders}
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja >/dev/null
fi
cmake --build "$build" --target render-repair-windows
mkdir -p "$out"
QT_QPA_PLATFORM=offscreen "$build/bin/render-repair-windows" "$out"
