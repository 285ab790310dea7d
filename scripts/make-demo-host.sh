#!/usr/bin/env bash
# Lays out a demo host root in DIR: a startup disk (disk0, its volume mounted on "/"), the fixture
# disks with GPT, Apple and MBR partition maps, one disk whose HFS+ volume has a damaged catalog
# and one Apple-partitioned disk whose plain HFS volume has a damaged catalog, so that a new user
# sees real volumes at once. The startup volume holds a system with receipts (scripts/receipts.paths)
# and a few items that differ from them, for Repair Permissions to find.
#
# Usage: scripts/make-demo-host.sh DIR [--fresh]
# KESTRUNE_DEMO_SYSTEM picks the host's Mac OS X (10.4.11 to 10.9.5; default 10.9.5): the host
# description and the running system's files that the bootable image builder copies
# (scripts/make-system-root.py). The built program is installed as "/Applications/Velmora
# Kestrune.app" with its reserved boot items, as on the system; run-demo.sh starts that copy.
# Re-running keeps the host sane: the description and mount folders are written anew, and a disk
# image is made again only when it is missing or no longer as made (e.g. after a repair run);
# --fresh remakes every image.
set -euo pipefail
# The host's own tools, also when the caller has the program's stand-ins first on PATH.
export PATH="/usr/local/bin:/usr/bin:/bin${PATH:+:$PATH}"

if [ $# -lt 1 ]; then
  echo "usage: $0 DIR [--fresh]" >&2
  exit 2
fi
here="$(cd "$(dirname "$0")/.." && pwd)"
fixtures="${KESTRUNE_FIXTURES:-$here/../shared/fixtures}"
mkdir -p "$1"
root="$(cd "$1" && pwd)"
fresh=0
[ "${2:-}" = "--fresh" ] && fresh=1

for f in disks/disk-gpt disks/disk-apm disks/disk-mbr damaged/plain-catalog-header-node volumes/journaled volumes/large \
         damaged/classic-catalog-index-nodes; do
  if [ ! -f "$fixtures/$f.img.xz" ]; then
    echo "make-demo-host: fixture $fixtures/$f.img.xz not found" >&2
    exit 1
  fi
done

system="${KESTRUNE_DEMO_SYSTEM:-10.9.5}"
tools="${KESTRUNE_TOOLS_DIR:-${KESTRUNE_BIN_DIR:-$here/build/bin}/hosttools}"
if [ -x "$tools/chown" ]; then
  KESTRUNE_TOOLS_DIR="$tools" python3 "$here/scripts/make-system-root.py" "$root" "$system"
else
  echo "make-demo-host: the stand-in tools are not built ($tools); the host has no system files" >&2
fi
bundle="${KESTRUNE_BIN_DIR:-$here/build/bin}/VelmoraKestrune.app"
if [ -d "$bundle" ]; then
  rm -rf "$root/Applications/Velmora Kestrune.app"
  cp -a "$bundle" "$root/Applications/Velmora Kestrune.app"
fi

mkdir -p "$root/.host" "$root/images" "$root/dev" "$root/Volumes" "$root/var/tmp" "$root/var/folders" "$root/tmp"
sums="$root/.host/images.sha256"

# make_image NAME COMMAND...: runs COMMAND to write images/NAME unless the image is there, made
# by the same command, and unchanged since (its checksum is kept in .host/images.sha256).
recipes="$root/.host/images.recipes"
make_image() {
  local name="$1"; shift
  local img="$root/images/$name"
  local recipe="$name $*"
  if [ "$fresh" = 0 ] && [ -f "$img" ] && [ -f "$sums" ] && [ -f "$recipes" ] \
     && grep -qxF "$recipe" "$recipes" \
     && grep -q " $name\$" "$sums" \
     && (cd "$root/images" && grep " $name\$" "$sums" | sed "s| $name\$|  $name|" | sha256sum -c --status -); then
    return 0
  fi
  echo "make-demo-host: writing images/$name"
  "$@" > "$img.part"
  mv -f "$img.part" "$img"
  local sum
  sum="$(cd "$root/images" && sha256sum "$name" | cut -d' ' -f1)"
  if [ -f "$sums" ]; then grep -v " $name\$" "$sums" > "$sums.tmp" || true; mv -f "$sums.tmp" "$sums"; fi
  echo "$sum $name" >> "$sums"
  if [ -f "$recipes" ]; then grep -v "^$name " "$recipes" > "$recipes.tmp" || true; mv -f "$recipes.tmp" "$recipes"; fi
  echo "$recipe" >> "$recipes"
}

# disk_with_volume START FIXTURE SECTORS LAYOUT...: writes to standard output the disk that
# LAYOUT... lays out in a new file (named, with START and SECTORS, after its own arguments), with
# the fixture volume FIXTURE (SECTORS of 512 bytes) written in at sector START.
disk_with_volume() {
  local start="$1" fixture="$2" count="$3" tmp
  shift 3
  tmp="$(mktemp "$root/images/.disk.XXXXXX")"
  "$@" "$tmp" "$start" "$count"
  xz -dc "$fixtures/$fixture.img.xz" | dd of="$tmp" bs=512 seek="$start" count="$count" conv=notrunc status=none
  cat "$tmp"
  rm -f "$tmp"
}

# fixture_disk FIXTURE FILE: the fixture disk as it is.
fixture_disk() {
  xz -dc "$fixtures/$1.img.xz" > "$2"
}

# partition_map gpt|apm PARTNAME FILE START SECTORS: a disk with as many sectors after the
# partition as before it, its map (GUID or Apple) naming one HFS+ partition of SECTORS sectors at
# START.
partition_map() {
  python3 - "$@" <<'PY'
import struct, sys, uuid, zlib
kind, name, path, start, count = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
sectors = start + count + start

def gpt(f):
    hfs_type = uuid.UUID("48465300-0000-11AA-AA11-00306543ECAC").bytes_le
    part_id = uuid.uuid5(uuid.NAMESPACE_URL, "kestrune-demo/" + name).bytes_le
    entry = hfs_type + part_id + struct.pack("<QQQ", start, start + count - 1, 0) + name.encode("utf-16-le")[:72].ljust(72, b"\0")
    entries = entry.ljust(128 * 128, b"\0")
    disk_id = uuid.uuid5(uuid.NAMESPACE_URL, "kestrune-demo-disk/" + name).bytes_le
    def header(current, backup, entries_lba):
        h = struct.pack("<8sIIIIQQQQ16sQIII", b"EFI PART", 0x10000, 92, 0, 0, current, backup, 34, sectors - 34,
                        disk_id, entries_lba, 128, 128, zlib.crc32(entries))
        h = h[:16] + struct.pack("<I", zlib.crc32(h)) + h[20:]
        return h.ljust(512, b"\0")
    mbr = bytearray(512)
    mbr[446:462] = struct.pack("<BBBBBBBBII", 0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, sectors - 1)
    mbr[510:512] = b"\x55\xaa"
    f.write(bytes(mbr)); f.write(header(1, sectors - 1, 2)); f.write(entries)
    f.seek((sectors - 33) * 512); f.write(entries); f.write(header(sectors - 1, 1, sectors - 33))

def apm(f):
    def entry(pstart, pcount, pname, ptype):
        e = struct.pack(">2sHIII32s32sIII", b"PM", 0, 3, pstart, pcount, pname.encode()[:32].ljust(32, b"\0"),
                        ptype.encode().ljust(32, b"\0"), 0, pcount, 0x33)
        return e.ljust(512, b"\0")
    f.write(struct.pack(">2sHI", b"ER", 512, sectors).ljust(512, b"\0"))
    f.write(entry(1, start - 1, "Apple", "Apple_partition_map"))
    f.write(entry(start, count, name, "Apple_HFS"))
    f.write(entry(start + count, start, "Extra", "Apple_Free"))

with open(path, "r+b") as f:
    f.truncate(sectors * 512)
    {"gpt": gpt, "apm": apm}[kind](f)
PY
}

# The damaged disk: the GPT fixture with the damaged volume in place of its HFS+ partition
# (partition 2: sector 18432, 32768 sectors of 512 bytes, the size of the damaged volume).
damaged_disk() {
  disk_with_volume 18432 damaged/plain-catalog-header-node 32768 fixture_disk disks/disk-gpt
}

# gpt_disk FIXTURE SECTORS PARTNAME: a GUID-partitioned disk with one HFS+ partition at sector 2048
# holding the fixture volume (SECTORS of 512 bytes), written to standard output.
gpt_disk() {
  disk_with_volume 2048 "$1" "$2" partition_map gpt "$3"
}

# apm_disk FIXTURE SECTORS PARTNAME: the same with an Apple partition map and one Apple_HFS
# partition at sector 64.
apm_disk() {
  disk_with_volume 64 "$1" "$2" partition_map apm "$3"
}

# The startup disk holds the "large" fixture volume; the journaled disk gives the Journaling
# module a journaled volume to switch off and on again.
make_image startup.img gpt_disk volumes/large 196608 "Macintosh HD"
make_image disk-gpt.img xz -dc "$fixtures/disks/disk-gpt.img.xz"
make_image disk-apm.img xz -dc "$fixtures/disks/disk-apm.img.xz"
make_image disk-mbr.img xz -dc "$fixtures/disks/disk-mbr.img.xz"
make_image damaged-gpt.img damaged_disk
make_image journaled-gpt.img gpt_disk volumes/journaled 65536 Journaled
make_image classic-apm.img apm_disk damaged/classic-catalog-index-nodes 32768 "Old Disk"

cat > "$root/.host/machine.json.tmp" <<JSON
{
  "system": {
    "productName": "Mac OS X",
    "productVersion": "$system",
    "buildVersion": "13F34",
    "processor": "intel",
    "computerName": "Kestrune Demo",
    "receipts": ".host/receipts"
  },
  "disks": [
    {
      "bsdName": "disk0", "backingFile": "images/startup.img",
      "registryName": "Demo Internal Disk Media", "mediaName": "Demo Internal Disk Media",
      "blockSize": 512, "removable": false, "ejectable": false, "mediaKind": "block",
      "protocol": "SATA", "internal": true, "smartStatus": "Verified",
      "volumes": { "disk0s1": { "mountPoint": "/", "startup": true } }
    },
    {
      "bsdName": "disk1", "backingFile": "images/disk-gpt.img",
      "registryName": "Demo GPT Disk Media", "mediaName": "Demo GPT Disk Media",
      "blockSize": 512, "removable": false, "ejectable": false, "mediaKind": "block",
      "protocol": "SATA", "internal": true, "smartStatus": "Verified",
      "volumes": { "disk1s2": { "mountPoint": "/Volumes/plain" },
                   "disk1s3": { "mountPoint": "/Volumes/DATA" } }
    },
    {
      "bsdName": "disk2", "backingFile": "images/disk-apm.img",
      "registryName": "Demo APM Disk Media", "mediaName": "Demo APM Disk Media",
      "blockSize": 512, "removable": true, "ejectable": true, "mediaKind": "block",
      "protocol": "FireWire", "internal": false, "smartStatus": "Not Supported",
      "volumes": { "disk2s2": { "mountPoint": "/Volumes/plain 1" },
                   "disk2s3": { "mountPoint": "/Volumes/casesens" } }
    },
    {
      "bsdName": "disk3", "backingFile": "images/disk-mbr.img",
      "registryName": "Demo USB Stick Media", "mediaName": "Demo USB Stick Media",
      "blockSize": 512, "removable": true, "ejectable": true, "mediaKind": "block",
      "protocol": "USB", "internal": false, "smartStatus": "Not Supported",
      "volumes": { "disk3s1": { "mountPoint": "/Volumes/MBRFAT32" },
                   "disk3s2": { "mountPoint": "/Volumes/plain 2" } }
    },
    {
      "bsdName": "disk4", "backingFile": "images/damaged-gpt.img",
      "registryName": "Demo Damaged Disk Media", "mediaName": "Demo Damaged Disk Media",
      "blockSize": 512, "removable": false, "ejectable": false, "mediaKind": "block",
      "protocol": "SATA", "internal": true, "smartStatus": "Verified",
      "volumes": { "disk4s3": { "mountPoint": "/Volumes/DATA 1" } }
    },
    {
      "bsdName": "disk5", "backingFile": "images/journaled-gpt.img",
      "registryName": "Demo Journaled Disk Media", "mediaName": "Demo Journaled Disk Media",
      "blockSize": 512, "removable": false, "ejectable": false, "mediaKind": "block",
      "protocol": "SATA", "internal": true, "smartStatus": "Verified",
      "volumes": { "disk5s1": { "mountPoint": "/Volumes/journaled" } }
    },
    {
      "bsdName": "disk6", "backingFile": "images/classic-apm.img",
      "registryName": "Demo Classic Disk Media", "mediaName": "Demo Classic Disk Media",
      "blockSize": 512, "removable": true, "ejectable": true, "mediaKind": "block",
      "protocol": "SCSI", "internal": false, "smartStatus": "Not Supported",
      "volumes": { }
    }
  ]
}
JSON
mv -f "$root/.host/machine.json.tmp" "$root/.host/machine.json"

# Device nodes: links to the backing files; stale disk links go.
find "$root/dev" -maxdepth 1 -type l -name '*disk*' -delete
for n in 0 1 2 3 4 5 6; do
  case $n in
    0) img=startup.img ;; 1) img=disk-gpt.img ;; 2) img=disk-apm.img ;; 3) img=disk-mbr.img ;; 4) img=damaged-gpt.img ;;
    5) img=journaled-gpt.img ;; 6) img=classic-apm.img ;;
  esac
  ln -sfn "$root/images/$img" "$root/dev/disk$n"
  ln -sfn "$root/images/$img" "$root/dev/rdisk$n"
done

# Mount folders of the mounted volumes; nothing else in /Volumes.
find "$root/Volumes" -mindepth 1 -maxdepth 1 -type d -empty -delete
for v in "plain" "DATA" "plain 1" "casesens" "MBRFAT32" "plain 2" "DATA 1" "journaled"; do
  mkdir -p "$root/Volumes/$v"
done

# The startup volume's system: its receipts, the items they name, a few planted differences.
python3 "$here/scripts/make-receipts.py" "$root" --tools "$tools"

echo "make-demo-host: host root ready in $root"
