#!/usr/bin/env bash
# The rebuild engine's benchmark at scale. For each count of files (default 10000, 100000 and
# 1000000): build/bin/make-volume writes a volume with that many files in a realistic tree, every
# catalog index node is zeroed (the damage of damaged/big100k-catalog-index-nodes), and
# build/bin/repair-image repairs it. Prints the wall time of each phase (repair-image --timings,
# when it has it) with its share of the whole run, the whole run, the peak memory and the catalog
# file's size, then a summary.
#
# Usage: scripts/bench-rebuild.sh [COUNT...]
#   BUILD_DIR  the build folder (default: build beside this script's folder)
#   BENCH_DIR  where the images go (default: a new temporary folder, removed at the end)
# Targets, in one run on one machine: 10k files under 0.15 s, 1M under 10 s and at most 10 times
# the 100k time, peak memory at most 1.5 times the catalog file at 100k and 1M.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$here/build}"
make_volume="$build/bin/make-volume"
repair="$build/bin/repair-image"
for p in "$make_volume" "$repair"; do
  [ -x "$p" ] || { echo "bench-rebuild: $p is not built" >&2; exit 1; }
done
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(10000 100000 1000000)
if [ -n "${BENCH_DIR:-}" ]; then
  work="$BENCH_DIR"; mkdir -p "$work"
else
  work="$(mktemp -d)"; trap 'rm -rf "$work"' EXIT
fi
# repair-image prints "phase NAME SECONDS" and "peak-rss-kib N" with --timings, when it has it.
timings=()
usage="$("$repair" 2>&1 || true)"
[[ $usage == *--timings* ]] && timings=(--timings)
have_time=0; [ -x /usr/bin/time ] && have_time=1

summary=()
for n in "${counts[@]}"; do
  image="$work/bench-$n.img"
  rm -f "$image"
  made="$("$make_volume" "$image" --files "$n" --content zero)"
  catalog="$(sed -n 's/.*catalog \([0-9]*\) bytes.*/\1/p' <<<"$made")"
  "$make_volume" "$image" --zero-catalog-index-nodes >/dev/null
  echo "== $n files (catalog $catalog bytes)"
  log="$work/repair-$n.log"
  start=$(date +%s.%N)
  if [ $have_time = 1 ]; then
    /usr/bin/time -f "time-wall %e\ntime-peak-kib %M" -o "$work/time-$n" "$repair" "$image" "${timings[@]}" >"$log" 2>&1 || true
  else
    "$repair" "$image" "${timings[@]}" >"$log" 2>&1 || true
  fi
  end=$(date +%s.%N)
  wall=$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }')
  grep -E '^phase ' "$log" | awk -v w="$wall" '{ printf "   phase %-24s %8.3f s %5.1f%%\n", $2, $3, (w > 0 ? 100 * $3 / w : 0) }' || true
  peak="$(sed -n 's/^peak-rss-kib //p' "$log" | tail -n 1)"
  [ -n "$peak" ] || peak="$( [ -f "$work/time-$n" ] && sed -n 's/^time-peak-kib //p' "$work/time-$n" || echo 0)"
  outcome="$(grep -o 'outcome=[A-Za-z]*' "$log" | tail -n 1)"
  ratio=$(awk -v p="$peak" -v c="$catalog" 'BEGIN { if (c > 0) printf "%.2f", p * 1024 / c; else print "?" }')
  per=$(awk -v w="$wall" -v n="$n" 'BEGIN { printf "%.2f", w * 1000000 / n }')
  echo "   whole run                  $wall s   ($outcome)"
  echo "   peak memory                $peak KiB = $ratio x the catalog"
  summary+=("$(printf '%9s files  %9s s  %8s us/file  peak %9s KiB  %5s x catalog  %s' "$n" "$wall" "$per" "$peak" "$ratio" "$outcome")")
  rm -f "$image"
done
echo "== summary"
printf '%s\n' "${summary[@]}"
