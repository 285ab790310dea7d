#!/usr/bin/env bash
# Redraws the application shell's images and the licence PDF with the Qt generator in
# scripts/gen-images/; the results are kept in resources/.
set -euo pipefail
cd "$(dirname "$0")/.."
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++17 -O1 -fPIC scripts/gen-images/gen-images.cpp -o "$tmp/gen-images" \
    $(pkg-config --cflags --libs Qt6Gui)
QT_QPA_PLATFORM=offscreen "$tmp/gen-images" resources/images resources/bundle
