#!/usr/bin/env bash
# Times whole repairs of the damaged fixture volumes whose catalog index nodes are all zeroed
# (4,024 and 100,001 files): each is decompressed into a temporary folder and repaired with
# `build/bin/repair-image IMAGE --timings`, which prints the wall time of each phase and the peak
# memory. Prints, per image, the outcome, those figures and the whole run's wall time.
#   scripts/bench-fixtures.sh [BUILD_DIR]      (default: build)
# The fixtures are found through KESTRUNE_FIXTURES, else ../shared/fixtures beside the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program="$build/bin/repair-image"
fixtures=${KESTRUNE_FIXTURES:-../shared/fixtures}
[ -x "$program" ] || { echo "bench-fixtures: $program is not built" >&2; exit 2; }
[ -d "$fixtures/damaged" ] || { echo "bench-fixtures: no fixtures at $fixtures" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrune-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
for name in large-catalog-index-nodes big100k-catalog-index-nodes; do
  echo "== $name"
  image="$work/$name.img"
  # The large volumes are mostly empty: keep the copy sparse.
  xz -dc "$fixtures/damaged/$name.img.xz" | dd of="$image" bs=1M conv=sparse status=none
  sync "$image"
  start=$(date +%s.%N)
  if ! output=$("$program" "$image" --timings 2>/dev/null); then
    status=1
  fi
  end=$(date +%s.%N)
  grep -E '^(outcome=|phase |peak-rss-kib )' <<<"$output" || true
  awk -v s="$start" -v e="$end" 'BEGIN { printf "wall %.3f\n", e - s }'
  rm -f "$image"
done
exit $status
