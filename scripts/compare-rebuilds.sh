#!/usr/bin/env bash
# Whole repairs by two builds of the program, compared byte for byte: each image is repaired once
# with OLD_BIN_DIR/repair-image and once with NEW_BIN_DIR/repair-image (each on its own copy), and
# the outcome lines and the resulting images must be identical. The clock and the lost-data
# folder's UUID are fixed for both runs (scripts/repeatable-run.cpp, preloaded).
# So that the engine runs on volumes the verifier passes too, each bare HFS Plus image is also
# compared in two damaged forms: every catalog index node zeroed ("~index"), and the catalog's
# header node zeroed ("~header").
#
# Usage: scripts/compare-rebuilds.sh OLD_BIN_DIR NEW_BIN_DIR [IMAGE|DIR...]
#   Without images: every image of the fixtures (volumes, damaged, defects, rules, disks; found
#   through KESTRUNE_FIXTURES, else ../shared/fixtures beside the checkout). A DIR stands for its
#   *.img and *.img.xz files (e.g. a KESTRUNE_FUZZ_KEEP folder).
#   COMPARE_JOBS      images repaired at once (default 4)
#   COMPARE_VARIANTS  0: the images as they are only
# Prints one line per image that differs and a summary; the exit status is 0 only when every
# image came out identical.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 2 ] || { echo "usage: $0 OLD_BIN_DIR NEW_BIN_DIR [IMAGE|DIR...]" >&2; exit 2; }
old="$(cd "$1" && pwd)"
new="$(cd "$2" && pwd)"
shift 2
for b in "$old" "$new"; do
  [ -x "$b/repair-image" ] || { echo "compare-rebuilds: $b/repair-image is not built" >&2; exit 2; }
done
fixtures="${KESTRUNE_FIXTURES:-$here/../shared/fixtures}"
inputs=("$@")
if [ ${#inputs[@]} -eq 0 ]; then
  for d in volumes damaged defects rules disks; do inputs+=("$fixtures/$d"); done
fi
images=()
for i in "${inputs[@]}"; do
  if [ -d "$i" ]; then
    while IFS= read -r f; do images+=("$f"); done < <(find "$i" -maxdepth 1 \( -name '*.img' -o -name '*.img.xz' \) | sort)
  else
    images+=("$i")
  fi
done

work="$(mktemp -d "${TMPDIR:-/tmp}/kestrune-compare.XXXXXX")"
trap 'rm -rf "$work"' EXIT
g++ -shared -fPIC -O2 $(pkg-config --cflags Qt6Core) "$here/scripts/repeatable-run.cpp" $(pkg-config --libs Qt6Core) -o "$work/repeatable.so"

cat >"$work/damage.py" <<'PY'
# damage.py IMAGE index|header: zeroes the catalog's index nodes or its header node in a bare
# HFS Plus volume image; exit status 1 when the image is none.
import struct, sys
path, what = sys.argv[1], sys.argv[2]
with open(path, 'r+b') as f:
    f.seek(1024)
    vh = f.read(512)
    if vh[:2] not in (b'H+', b'HX'):
        sys.exit(1)
    bs = struct.unpack('>I', vh[40:44])[0]
    ext = [struct.unpack('>II', vh[272 + 16 + 8 * i:272 + 24 + 8 * i]) for i in range(8)]
    ext = [e for e in ext if e[1]]
    if not ext:
        sys.exit(1)
    f.seek(ext[0][0] * bs)
    head = f.read(512)
    node = struct.unpack('>H', head[32:34])[0]
    if node < 512 or node & (node - 1) or head[8] != 1:
        sys.exit(1)
    if what == 'header':
        f.seek(ext[0][0] * bs)
        f.write(bytes(node))
        sys.exit(0)
    zeroed = 0
    for start, count in ext:
        for at in range(start * bs, (start + count) * bs, node):
            f.seek(at + 8)
            if f.read(1) == b'\x00':
                f.seek(at)
                f.write(bytes(node))
                zeroed += 1
    sys.exit(0 if zeroed else 1)
PY

# One image (NAME or NAME~VARIANT): both repairs, then the verdict line "same|differs NAME OUTCOME".
compare_one() {
  local spec="$1" slot src variant=""
  src="${spec%%~*}"
  [[ $spec == *~* ]] && variant="${spec##*~}"
  slot="$(mktemp -d "$work/run.XXXXXX")"
  if [[ $src == *.xz ]]; then
    xz -dc "$src" | dd of="$slot/image" bs=1M conv=sparse status=none
  else
    cp --sparse=always "$src" "$slot/image"
  fi
  if [ -n "$variant" ] && ! python3 "$work/damage.py" "$slot/image" "$variant"; then
    rm -rf "$slot"
    return 0
  fi
  cp --sparse=always "$slot/image" "$slot/old.img"
  mv "$slot/image" "$slot/new.img"
  local o n
  o="$(timeout 1800 env LD_PRELOAD="$work/repeatable.so" "$old/repair-image" "$slot/old.img" 2>/dev/null | grep '^outcome=' || echo outcome=crashed)"
  n="$(timeout 1800 env LD_PRELOAD="$work/repeatable.so" "$new/repair-image" "$slot/new.img" 2>/dev/null | grep '^outcome=' || echo outcome=crashed)"
  local verdict=same
  if [ "$o" != "$n" ]; then
    verdict="differs(outcome: $o vs $n)"
  elif ! cmp -s "$slot/old.img" "$slot/new.img"; then
    verdict="differs(image: $(cmp "$slot/old.img" "$slot/new.img" 2>&1 | head -n 1))"
  fi
  echo "$verdict $(basename "$spec") ${o#outcome=}"
  rm -rf "$slot"
}
export -f compare_one
export old new work

specs=()
for i in "${images[@]}"; do
  specs+=("$i")
  [ "${COMPARE_VARIANTS:-1}" = 0 ] || specs+=("$i~index" "$i~header")
done
printf '%s\n' "${specs[@]}" | xargs -P "${COMPARE_JOBS:-4}" -I{} bash -c 'compare_one "$1"' _ {} >"$work/verdicts"
sort -k2 "$work/verdicts" >"$work/sorted"
grep -v '^same ' "$work/sorted" || true
total=$(wc -l <"$work/sorted")
same=$(grep -c '^same ' "$work/sorted" || true)
rebuilt=$(grep -c ' Repaired ' "$work/sorted" || true)
echo "== $total images, $same identical ($rebuilt of them rebuilt and written back)"
grep '^same ' "$work/sorted" | awk '{ n[$3]++ } END { for (k in n) printf "   %-22s %d\n", k, n[k] }' | sort
[ "$same" -eq "$total" ]
