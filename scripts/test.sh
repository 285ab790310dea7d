#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
# The independent HFS+ reader prepares its VM once; the end-to-end tests use it.
if [ -x ../shared/tools/hfsplus-vm ]; then ../shared/tools/hfsplus-vm setup || echo "hfsplus-vm setup failed; its checks will be skipped"; fi
cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1500
# The sanitizer stage: the tests that read or write volumes and the fuzz tests again, in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-asan.sh runs it alone).
bash ../scripts/test-asan.sh
