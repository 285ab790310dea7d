#!/usr/bin/env bash
# Installs, builds, lays out the demo host in build/demo-host and starts the program on it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
bash scripts/make-demo-host.sh build/demo-host
export KESTRUNE_HOST_ROOT="$PWD/build/demo-host"
# The program as installed in the demo host (its bundle paths lie under the host root).
exec "build/demo-host/Applications/Velmora Kestrune.app/Contents/Resources/KestruneCore.app/Contents/MacOS/VelmoraKestrune" "$@"
