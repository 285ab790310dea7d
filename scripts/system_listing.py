"""Rows of the listings of a stand-in Mac OS X system (scripts/receipts.paths and
scripts/system-root/*.paths): which versions a row is for, its fields, and laying out a link where
an older host has a real folder.

A row reads VERSIONS KIND MODE OWNER:GROUP PATH, a link's PATH followed by " -> TARGET". VERSIONS
is a comma-separated list of "all", "10.N", "10.N+" and "10.N-10.M".
"""
import os
import re
import shutil
import sys


def mac_os_minor(version):
    """N of a Mac OS X version "10.N" or "10.N.M"; None for anything else."""
    m = re.fullmatch(r"10\.(\d+)(\.\d+)*", version)
    return int(m.group(1)) if m else None


def versions_match(versions, minor):
    """Whether a row's VERSIONS take in Mac OS X 10.`minor`."""
    for item in versions.split(","):
        item = item.strip()
        if item == "all":
            return True
        m = re.fullmatch(r"10\.(\d+)\+", item)
        if m and minor >= int(m.group(1)):
            return True
        m = re.fullmatch(r"10\.(\d+)-10\.(\d+)", item)
        if m and int(m.group(1)) <= minor <= int(m.group(2)):
            return True
        m = re.fullmatch(r"10\.(\d+)", item)
        if m and minor == int(m.group(1)):
            return True
    return False


def read_rows(path, minor, kinds, what):
    """Yields (line number, path, kind, mode, owner, link target or None) for each row of the
    listing file `path` that is for Mac OS X 10.`minor`; `kinds` are the kind letters it may use.
    Exits naming the file and line at a line that is not a row (`what` names the rows)."""
    name = os.path.basename(path)
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            m = re.match(rf"\s*(\S+)\s+([{kinds}])\s+([0-7]+)\s+(\S+:\S+)\s+(/.*?)\s*$", line)
            if not m:
                sys.exit(f"{name}:{number}: not a {what} line: {line}")
            versions, kind, mode, owner, rest = m.groups()
            if not versions_match(versions, minor):
                continue
            target = None
            if kind == "l":
                if " -> " not in rest:
                    sys.exit(f"{name}:{number}: a link needs \" -> TARGET\"")
                rest, target = rest.split(" -> ", 1)
            yield number, rest, kind, mode, owner, target


def merge_into_link_target(host, target):
    """Moves what the real folder `host` holds into the folder the link `target` (relative to
    `host`'s parent) will name, keeping what is there already, and removes the folder."""
    dest = os.path.normpath(os.path.join(os.path.dirname(host), target))
    os.makedirs(dest, exist_ok=True)
    for entry in os.listdir(host):
        if not os.path.lexists(os.path.join(dest, entry)):
            shutil.move(os.path.join(host, entry), os.path.join(dest, entry))
    shutil.rmtree(host)
