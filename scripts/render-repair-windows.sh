#!/usr/bin/env bash
# Renders the main window, the module windows (idle, running, with results) and their sheets and
# dialogs to PNG under the offscreen platform, on a demo host of its own, for review; texts found
# clipped are listed and make the exit status 1.
#   scripts/render-repair-windows.sh [OUTDIR]   (default build/repair-renders)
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
