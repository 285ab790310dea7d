#!/usr/bin/env bash
# Installs, builds and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
export QT_QPA_PLATFORM=offscreen
# The independent HFS+ reader prepares its VM once; the end-to-end tests read images with it. A
# set-up that fails fails the run; once it is set up, a check that can't run the reader fails too.
if [ -x ../shared/tools/hfsplus-vm ]; then
  ../shared/tools/hfsplus-vm setup || { echo "hfsplus-vm setup failed" >&2; exit 1; }
  export KESTRUNE_REQUIRE_READER=1
fi
cd build && ctest --output-on-failure -j "$(nproc)" --timeout 1500
# The sanitizer stage: the tests that read or write volumes and the fuzz tests again, in a build
# with AddressSanitizer and UndefinedBehaviorSanitizer (scripts/test-asan.sh runs it alone).
bash ../scripts/test-asan.sh
