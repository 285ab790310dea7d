#!/usr/bin/env bash
# The sanitizer stage: a second build with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan, and under it the tests that parse or write volumes (verifier, engine, write-back,
# volume writer, partition maps, system paths, the update's zip reader) and the seeded fuzz tests.
# Any sanitizer report fails the stage, also one from a tool a test started: reports end the
# program that makes them (a crash its test sees), AddressSanitizer's are kept in
# build-asan/sanitizer-logs, and every test's output is searched for them.
#
# scripts/test.sh runs it after the normal suite; alone: bash scripts/test-asan.sh.
# KESTRUNE_FUZZ_SEEDS sets the seeds of each fuzz test (36 here); KESTRUNE_JOBS the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=${KESTRUNE_JOBS:-$(nproc)}
tests=(
  tst_hfscheck tst_hfsformat tst_platform tst_systempaths tst_systemtools tst_hosttools
  tst_drivelist tst_diskio tst_volumeidentifiers
  tst_btreeimage tst_catalogcleanup tst_catalogfinderorder tst_catalogrebuild tst_extentsrebuild
  tst_headerbounds tst_journal tst_rebuildsoundness tst_rebuildthread tst_sortkeys tst_volumeheader
  tst_writeback
  tst_volumewriter tst_volumeformat tst_volumechange tst_volumetools
  tst_update_core
  tst_e2e_repair tst_e2e_soundness tst_e2e_fuzz tst_e2e_classic tst_e2e_nodefuzz
)
start=$(date +%s)
cmake -S . -B build-asan -G Ninja -DKESTRUNE_SANITIZE=ON >/dev/null
cmake --build build-asan -j "$jobs" --target "${tests[@]}"
built=$(date +%s)

logs=$PWD/build-asan/sanitizer-logs
rm -rf "$logs" && mkdir -p "$logs"
export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS="log_path=$logs/asan:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:abort_on_error=1"
export KESTRUNE_FUZZ_SEEDS=${KESTRUNE_FUZZ_SEEDS:-36}
regex="^($(IFS='|'; echo "${tests[*]}"))\$"
status=0
(cd build-asan && ctest --output-on-failure -j "$jobs" --timeout 2400 -R "$regex") || status=1

# Reports a test's output shows without failing it, and reports of tools the tests started.
found=$(grep -l -E "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer" \
          build-asan/Testing/Temporary/LastTest.log "$logs"/* 2>/dev/null || true)
if [ -n "$found" ]; then
  echo "sanitizer reports:"
  for f in $found; do
    echo "== $f"
    grep -E -A30 "runtime error:|ERROR: AddressSanitizer|ERROR: LeakSanitizer" "$f" | head -120
  done
  status=1
fi
echo "sanitizer stage: build $((built - start)) s, tests $(( $(date +%s) - built )) s, ${KESTRUNE_FUZZ_SEEDS} seeds a fuzz test"
exit $status
